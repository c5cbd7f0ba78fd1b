#include "tamsu/phone_sync/inbox_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

syncsafe::IoError retold(const syncsafe::IoError& error, std::string_view what,
                         const fs::path& path) {
  return syncsafe::IoError::with_message(
      error.kind(), fmt::format("{} {}: {}", what, path.string(), error.display()), path);
}

}  // namespace

fs::path phone_inbox_dir(const profile::AppState& state) {
  return state.profile_dir() / fmt::format("sync.{}.inbox", state.machine_slug());
}

std::vector<DirName> list_dir_names(const fs::path& folder, std::error_code* failure) {
  std::vector<DirName> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!common::is_valid_utf8(name)) continue;
    names.push_back({std::move(name), it->path()});
  }
  if (failure) {
    // A read that fails ends the walk as its end would: only `ec` tells
    // them apart.
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    *failure = ec;
  }
  return names;
}

std::vector<std::string> list_folder_names(const fs::path& folder,
                                           const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> names;
  int fd = -1;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  if (!listing) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (keep && !keep(name)) continue;
    if (!common::is_valid_utf8(name)) continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder =
          ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (is_folder) names.emplace_back(name);
  }
  return names;
}

std::vector<DirName> list_inbox_entries(const fs::path& folder) {
  std::vector<DirName> entries;
  for (auto& entry : list_dir_names(folder)) {
    constexpr std::string_view suffix = ".json";
    if (!entry.name.ends_with(suffix)) continue;
    std::string id = entry.name.substr(0, entry.name.size() - suffix.size());
    if (!is_session_name(id)) continue;
    struct stat info {};
    if (::stat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    entries.push_back({std::move(id), std::move(entry.path)});
  }
  return entries;
}

std::expected<void, syncsafe::IoError> move_inbox_entry(const fs::path& from, const fs::path& to) {
  const fs::path parent = to.parent_path();
  if (!parent.empty()) {
    if (auto made = syncsafe::create_dir_all_retrying(parent); !made)
      return std::unexpected(retold(made.error(), "create", parent));
  }
  if (auto moved = syncsafe::rename_retrying(from, to); !moved)
    return std::unexpected(retold(moved.error(), "move", from));
  return {};
}

std::expected<void, syncsafe::IoError> remove_file_or_dir(const fs::path& path) {
  struct stat info {};
  const bool folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  struct stat own {};
  const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  // A link to a folder is removed as the link: the tree it points to is
  // somebody else's.
  auto removed = folder && !link ? syncsafe::remove_dir_all_retrying(path)
                                 : syncsafe::remove_file_retrying(path);
  if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
    return std::unexpected(retold(removed.error(), "drop", path));
  return {};
}

std::vector<std::string> safe_chunk_mic_paths(const json::JsonValue& manifest) {
  std::vector<std::string> paths;
  const json::JsonValue* chunks = manifest.find("chunks");
  if (chunks == nullptr || chunks->as_list() == nullptr) return paths;
  for (const auto& chunk : *chunks->as_list()) {
    const json::JsonValue* mic = chunk.find("mic_wav_relative");
    if (mic == nullptr || mic->as_string() == nullptr) continue;
    if (records::is_safe_relative_path(*mic->as_string())) paths.push_back(*mic->as_string());
  }
  return paths;
}

std::string chunk_mic_wav_path(std::string_view mic_path) {
  const std::size_t slash = mic_path.rfind('/');
  if (slash == std::string_view::npos) return "mic.wav";
  return fmt::format("{}/mic.wav", mic_path.substr(0, slash));
}

}  // namespace tamsu::phone_sync
