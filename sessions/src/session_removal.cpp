#include "tamsu/sessions/session_removal.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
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

constexpr std::string_view kRemovalTarget = "tamsu::sessions::removal";
constexpr std::string_view kLeavingSuffix = ".removing";

// A folder a removal renamed away: removed when it is there and a real
// folder (a link in its place goes, never what it points at).
std::expected<void, syncsafe::IoError> remove_left_folder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return {};
  if (!S_ISDIR(status.st_mode)) return syncsafe::remove_file_retrying(folder);
  return syncsafe::remove_dir_all_retrying(folder);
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

  // The folder leaves its name in one step before anything in it goes: a
  // removal killed part way must not leave a session that is listed, swept
  // for repair or finalized again with half its files, nor audio under a
  // name nothing removes. What the kill leaves under the hidden name goes
  // at the next removal sweep.
  const std::filesystem::path leaving = root / fmt::format(".{}{}", name, kLeavingSuffix);
  std::filesystem::path emptied = *canonical;
  if (remove_left_folder(leaving) && syncsafe::rename_retrying(*canonical, leaving)) {
    emptied = leaving;
    // Without this a power loss could put the name back over a folder
    // already half emptied; the removal goes on all the same.
    if (auto synced = syncsafe::sync_folder_retrying(root); !synced)
      TAMSU_WARN(kRemovalTarget, "session removal: {}", synced.error().display());
  }
  // A disk that refuses the rename still lets the folder go where it is.
  auto removed = syncsafe::remove_dir_all_retrying(emptied);
  // Only once the recording has left its name: a playback copy still being
  // written finds it gone when it would become the live copy, and one that
  // became live before is released here.
  release_playback_copy_for_session(name);
  sealfile::sealing_state().forget_session_key(folder);
  sealfile::sealing_state().forget_session_key(*canonical);
  sealfile::sealing_state().forget_session_key(leaving);
  if (!removed)
    return std::unexpected(SessionError::of(
        Kind::Io, fmt::format("delete {}: {}", path_text(*canonical), removed.error().display())));
  return {};
}

bool is_left_over_removal(std::string_view name) {
  if (name.size() <= 1 + kLeavingSuffix.size() || name.front() != '.' ||
      !name.ends_with(kLeavingSuffix))
    return false;
  return is_valid_session_id(name.substr(1, name.size() - 1 - kLeavingSuffix.size()));
}

std::uint64_t remove_left_over_removals(const std::filesystem::path& sessions_root) {
  std::uint64_t removed = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (std::filesystem::directory_iterator at(sessions_root, ec), end; !ec && at != end;
       at.increment(ec)) {
    const std::string name = at->path().filename().string();
    if (is_left_over_removal(name)) {
      left.push_back(at->path());
      continue;
    }
    // A session's own folder (never followed through a link) may hold what
    // a clearing of its chunks left.
    std::error_code type_ec;
    if (!is_valid_session_id(name) || at->is_symlink(type_ec) || !at->is_directory(type_ec))
      continue;
    struct stat status {};
    if (::lstat((at->path() / kChunksLeaving).c_str(), &status) == 0)
      left.push_back(at->path() / kChunksLeaving);
  }
  for (const std::filesystem::path& folder : left) {
    // The lock under which a deletion renames and empties its folder.
    auto lifecycle = lock_session_lifecycle();
    if (auto gone = remove_left_folder(folder); !gone) {
      TAMSU_WARN(kRemovalTarget, "session removal left over at {} not removed: {}",
                 path_text(folder), gone.error().display());
      continue;
    }
    sealfile::sealing_state().forget_session_key(folder);
    ++removed;
  }
  return removed;
}

}  // namespace tamsu::sessions
