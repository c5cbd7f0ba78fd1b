#include "tamsu/app/session_ids.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace tamsu::app {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::expected<void, AppError> validate_session_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 255 && id.front() != '.';
  for (char c : id) ok = ok && allowed(c);
  if (!ok)
    return std::unexpected(
        AppError::config(fmt::format("invalid session id: {}", echo_argument(id))));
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

}  // namespace tamsu::app
