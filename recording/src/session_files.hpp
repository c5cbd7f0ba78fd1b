// The session-file access of the sealed-file layer as the recorder's files
// use it: whole files as text, plain or sealed alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

// The session records' time stamps, in the signed form the records hold.
inline std::int64_t record_secs_now(const common::Clock& clock) {
  return static_cast<std::int64_t>(common::unix_now_secs(clock));
}

// The plaintext of a session file; a missing file is NotFound.
[[nodiscard]] std::expected<std::string, syncsafe::IoError> read_session_text(
    const std::filesystem::path& path);
// As above, for readers that treat every failure as "no usable file".
[[nodiscard]] std::expected<std::string, syncsafe::IoError> read_session_text_if_present(
    const std::filesystem::path& path);
// Replaces the file under the session folder's lock, sealed when the session
// is sealed, through a synced temporary sibling.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_session_text_synced(
    const std::filesystem::path& path, std::string_view text);

// The same for several files, their waits for the disk shared
// (syncsafe::write_session_files_synced). One result per file, in order.
[[nodiscard]] std::vector<std::expected<void, syncsafe::IoError>> write_session_texts_synced(
    std::span<const syncsafe::AtomicWrite> files, const syncsafe::ForEachIndex& spread = {});

// The stored relative path joined under the folder, when it names an
// existing regular file there (links at its end followed); nothing for an
// absent text, a path the join refuses, or no such file.
std::optional<std::filesystem::path> existing_session_file(
    const std::filesystem::path& session_dir, const std::optional<std::string>& relative);

}  // namespace tamsu::recording
