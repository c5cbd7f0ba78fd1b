// The session-file access of the sealed-file layer as the recorder's files
// use it: whole files as text, plain or sealed alike.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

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

}  // namespace tamsu::recording
