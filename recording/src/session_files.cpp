#include "session_files.hpp"

#include <sys/stat.h>

#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/session_write.hpp"

namespace tamsu::recording {

std::expected<std::string, syncsafe::IoError> read_session_text(const std::filesystem::path& path) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, syncsafe::IoError> read_session_text_if_present(
    const std::filesystem::path& path) {
  auto bytes = sealfile::read_session_file_if_present(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<void, syncsafe::IoError> write_session_text_synced(const std::filesystem::path& path,
                                                                 std::string_view text) {
  return syncsafe::write_session_file_synced(path, syncsafe::as_bytes(text),
                                             sealfile::session_sealing());
}

std::vector<std::expected<void, syncsafe::IoError>> write_session_texts_synced(
    std::span<const syncsafe::AtomicWrite> files, const syncsafe::ForEachIndex& spread) {
  return syncsafe::write_session_files_synced(files, sealfile::session_sealing(),
                                              syncsafe::system_sleeper(), spread);
}

std::optional<std::filesystem::path> existing_session_file(
    const std::filesystem::path& session_dir, const std::optional<std::string>& relative) {
  if (!relative) return std::nullopt;
  auto path = records::join_relative_path(session_dir, *relative);
  struct stat info {};
  if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return *path;
}

}  // namespace tamsu::recording
