// For tests: a folder whose listing fails part way, as a disk or a network
// file system fails a directory read, so a walk can be shown to report it
// rather than carry on as though the folder had ended. A test program that
// links the hook sends every readdir through it; unarmed, it passes each
// call straight on.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tamsu::testing {

class DirReadFault {
 public:
  // Reads of `folder` (matched by its real path) fail with EIO once
  // `entries` of its entries other than "." and ".." have been listed.
  // The fault fires once; the scope's end removes it if it has not.
  DirReadFault(const std::filesystem::path& folder, std::size_t entries);
  ~DirReadFault();
  DirReadFault(const DirReadFault&) = delete;
  DirReadFault& operator=(const DirReadFault&) = delete;

  // True once a read of the folder has been failed.
  bool fired() const;
};

}  // namespace tamsu::testing
