#include "tamsu/app/session_ids.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::app {

std::expected<void, AppError> validate_session_id(std::string_view id) {
  if (!syncsafe::is_valid_session_id(id))
    return std::unexpected(
        AppError::config(fmt::format("{}{}", kInvalidSessionIdText, echo_argument(id))));
  return {};
}

std::expected<std::filesystem::path, AppError> session_folder_path(
    const std::filesystem::path& sessions_root, std::string_view id) {
  // With no separator and no leading dot, the id is one plain name directly
  // under the root: "..", "a/b" and absolute paths can't get through.
  if (auto valid = validate_session_id(id); !valid) return std::unexpected(valid.error());
  std::filesystem::path folder = sessions_root / std::filesystem::path(std::string(id));
  // A link in place of a session folder would let every command read,
  // rewrite or delete whatever it points at: it is no session.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
    return std::unexpected(AppError::session_not_found(std::string(id)));
  return folder;
}

std::expected<std::filesystem::path, AppError> session_dir_for_id(
    const std::filesystem::path& profile_dir, std::string_view id) {
  return session_folder_path(profile_dir / "sessions", id);
}

}  // namespace tamsu::app
