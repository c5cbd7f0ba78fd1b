// Session ids come from outside (the interface, a phone, an MCP client), so
// every command that turns one into a folder checks it here first.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "tamsu/app/app_error.hpp"

namespace tamsu::app {

// 1 to 255 bytes of ASCII letters, digits, "-", "." and "_", not beginning
// with ".". Anything else is refused with Config "invalid session id: {}".
[[nodiscard]] std::expected<void, AppError> validate_session_id(std::string_view id);

// The session's folder under the profile's sessions folder, for a valid id;
// SessionNotFound when a symbolic link stands in the folder's place.
[[nodiscard]] std::expected<std::filesystem::path, AppError> session_folder_path(
    const std::filesystem::path& sessions_root, std::string_view id);

// The folder of a session: `sessions/{id}` in the profile folder, for an id
// the session id rules accept; any other id is refused, never mapped to a
// shared folder.
[[nodiscard]] std::expected<std::filesystem::path, AppError> session_dir_for_id(
    const std::filesystem::path& profile_dir, std::string_view id);

}  // namespace tamsu::app
