// The flushed whole-file write of a file that may lie in a session folder.
// Sealing and the folder locks belong to the layer above this one, so the
// caller hands them in; `tamsu::sealfile::session_sealing()` is the one the
// program uses.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"
#include "tamsu/syncsafe/retry.hpp"

namespace tamsu::syncsafe {

class SessionSealing {
 public:
  // Keeps a session folder locked until it goes.
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~SessionSealing() = default;
  // The lock of the path's session folder; null outside every session
  // folder. Waits while another thread holds that folder.
  virtual std::unique_ptr<Hold> lock_for_path(const std::filesystem::path& path) = 0;
  // The bytes to store for the plain bytes: none to store them unchanged
  // (outside every session folder, or the folder's key.json), else the
  // sealed form. Called with the folder's lock held.
  [[nodiscard]] virtual std::expected<std::optional<Bytes>, IoError> seal_for_path(
      const std::filesystem::path& path, ByteView plain) = 0;
};

// Replaces the file with its sealed (or, outside sessions, plain) form
// through write_atomic_synced, under the folder's lock for the whole write.
// When sealing fails nothing is written and the sealing error is returned.
[[nodiscard]] std::expected<void, IoError> write_session_file_synced(
    const std::filesystem::path& path, ByteView bytes, SessionSealing& sealing,
    Sleeper& sleeper = system_sleeper());

// write_session_file_synced for several files, their waits for the disk
// shared (write_atomic_synced_all, spread as it spreads them, the sealing
// too: `sealing.seal_for_path` is then called from `spread`'s threads). The
// lock of each session folder named is taken once on this thread, the
// folders in the order of their paths, and held from the first sealing
// until the last file is on the disk. One result per file, in order; a file
// whose sealing fails is not written, and the others go on (but a write
// marked after_previous follows the one before it, as in the batch).
[[nodiscard]] std::vector<std::expected<void, IoError>> write_session_files_synced(
    std::span<const AtomicWrite> files, SessionSealing& sealing,
    Sleeper& sleeper = system_sleeper(), const ForEachIndex& spread = {});

}  // namespace tamsu::syncsafe
