#include "session_files.hpp"

#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/session_write.hpp"

namespace tamsu::recording {

std::expected<std::string, syncsafe::IoError> read_session_text(const std::filesystem::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, syncsafe::IoError> read_session_text_if_present(const std::filesystem::path& path) {
  auto bytes = sealfile::read_session_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<void, syncsafe::IoError> write_session_text_synced(const std::filesystem::path& path,
                                                                 std::string_view text) {
  return syncsafe::write_session_file_synced(path, syncsafe::as_bytes(text), sealfile::session_sealing());
}

}  // namespace tamsu::recording
