#include "tamsu/sessions/session_removal.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sessions {
namespace {

using Kind = SessionError::Kind;

SessionError removal_config_error(std::string text) {
  return SessionError::of(Kind::Config, std::move(text));
}

// Whole components, so "sessions-old" does not count as inside "sessions".
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::string path_text(const std::filesystem::path& path) {
  return common::utf8_lossy(path.native());
}

}  // namespace

Result<std::filesystem::path> canonical_session_path(const std::filesystem::path& sessions_root,
                                                     const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return std::unexpected(removal_config_error("canonicalize session path: " + ec.message()));
  std::filesystem::path root = std::filesystem::canonical(sessions_root, ec);
  if (ec)
    return std::unexpected(removal_config_error("canonicalize sessions root: " + ec.message()));
  if (!lies_inside(canonical, root))
    return std::unexpected(
        removal_config_error("session path escapes the sessions directory (symlink?)"));
  return canonical;
}

std::optional<SessionOrigin> read_session_origin(const std::filesystem::path& folder,
                                                 std::string_view session_id) {
  auto bytes = sealfile::read_session_file(folder / kManifestFile);
  if (!bytes) return std::nullopt;
  auto value = json::parse_json(syncsafe::as_text(*bytes));
  if (!value || value->as_object() == nullptr) return std::nullopt;
  const json::JsonValue* device = value->find("origin_device");
  if (device == nullptr || device->as_string() == nullptr || device->as_string()->empty())
    return std::nullopt;
  SessionOrigin origin{*device->as_string(), std::string(session_id)};
  const json::JsonValue* session = value->find("origin_session");
  if (session != nullptr && session->as_string() != nullptr) origin.session = *session->as_string();
  return origin;
}

Result<void> remove_session_dir(const std::filesystem::path& sessions_root,
                                const std::filesystem::path& folder) {
  // The link itself is refused rather than followed: removing through it
  // would take another session's folder, the whole library or a folder
  // outside the profile.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0)
    return std::unexpected(removal_config_error(
        "canonicalize session path: " + std::error_code(errno, std::generic_category()).message()));
  if (S_ISLNK(status.st_mode) || !S_ISDIR(status.st_mode))
    return std::unexpected(
        removal_config_error("session path escapes the sessions directory (symlink?)"));
  auto canonical = canonical_session_path(sessions_root, folder);
  if (!canonical) return std::unexpected(canonical.error());
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(sessions_root, ec);
  const std::string name = canonical->filename().string();
  if (ec || canonical->parent_path() != root || !is_valid_session_id(name) ||
      folder.filename() != canonical->filename())
    return std::unexpected(
        removal_config_error("session path escapes the sessions directory (symlink?)"));

  release_playback_copy_for_session(name);
  auto removed = syncsafe::remove_dir_all_retrying(*canonical);
  sealfile::sealing_state().forget_session_key(folder);
  sealfile::sealing_state().forget_session_key(*canonical);
  if (!removed)
    return std::unexpected(SessionError::of(
        Kind::Io, fmt::format("delete {}: {}", path_text(*canonical), removed.error().display())));
  return {};
}

}  // namespace tamsu::sessions
