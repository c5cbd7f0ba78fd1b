// The seam through which tests make a file write, rename or read fail, to stop a
// multi-file change at each of its steps as a crash would, and make the
// writes into an open file (a recording's tracks) fail or hang as on a full
// or stalled disk. Only the testing target installs an injector; without
// one the check is one atomic load.
#pragma once

#include <filesystem>
#include <optional>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::syncsafe::detail {

// Write and Rename: a whole file's write, a rename; a write that is not
// flushed before it returns is told apart (UnsyncedWrite), so a test can
// see which files a power loss could take back. Append: a write into a
// file already open (File::write_all), named by the path it was opened at.
// FolderSync: a folder's entries flushed, seen once the flush is done (so a
// test can tell the renames a power loss could take back) and failed only
// by a test that asks for it: the renames in it are in place, the change
// that made them is told the flush failed. Read: a whole
// file's read, failed as a disk or a folder's rights would fail it (tests
// run as root, where permission bits refuse nothing). FolderRemoval: a
// folder emptied by a tree's removal, just before it goes itself (never
// failed, only seen, so a test can create an entry at that moment). Sync:
// an open file's or folder's flush to the disk (File::sync), named by the
// path it was opened at, seen before it runs (a test makes it slow).
enum class FileStep { Write, UnsyncedWrite, Rename, Append, FolderSync, Read, FolderRemoval, Sync };

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // The error the step fails with, or nothing to let it run. Called from
  // any thread that writes.
  virtual std::optional<IoError> before(FileStep step, const std::filesystem::path& path) = 0;
};

// Null removes the injector, and returns once no call is inside it any
// more (a write a stall held may still be waking in it): the caller keeps
// the injector alive until then, and must not remove it from inside it.
void install_fault_injector(FaultInjector* injector);
std::optional<IoError> injected_fault(FileStep step, const std::filesystem::path& path);
// The Append step of a write into `fd`, or the Sync step of its flush; its
// path is looked up only while an injector is installed.
std::optional<IoError> injected_append_fault(int fd, FileStep step = FileStep::Append);

}  // namespace tamsu::syncsafe::detail
