#include "tamsu/syncsafe/session_write.hpp"

namespace tamsu::syncsafe {

std::expected<void, IoError> write_session_file_synced(const std::filesystem::path& path,
                                                       ByteView bytes, SessionSealing& sealing,
                                                       Sleeper& sleeper) {
  // Held across sealing, the write and its retries, so two writers of one
  // folder never interleave key creation and replacement.
  std::unique_ptr<SessionSealing::Hold> hold = sealing.lock_for_path(path);
  auto sealed = sealing.seal_for_path(path, bytes);
  if (!sealed) return std::unexpected(sealed.error());
  if (!sealed->has_value()) return write_atomic_synced(path, bytes, sleeper);
  return write_atomic_synced(path, **sealed, sleeper);
}

}  // namespace tamsu::syncsafe
