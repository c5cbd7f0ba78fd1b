// Which session folder a file belongs to, and whether a name is a file-sync
// tool's conflict copy of another. Both answer from text alone, never from
// the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::syncsafe {

struct SessionFolder {
  std::filesystem::path folder;
  // The file's path inside the folder, components joined with '/'; sealed
  // files are bound to these exact bytes.
  std::string relative;

  bool operator==(const SessionFolder&) const = default;
};

// The folders that hold session folders. Once one is registered, only paths
// beneath a registered root are sessions; a process that registered none
// falls back on a path component named "sessions".
class SessionRoots {
 public:
  void add(const std::filesystem::path& root);
  std::optional<SessionFolder> folder_of(const std::filesystem::path& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::vector<std::string>> roots_;
};

// The process-wide roots that start-up registers.
SessionRoots& session_roots();
void register_session_root(const std::filesystem::path& root);
std::optional<SessionFolder> session_folder_of(const std::filesystem::path& path);

// True when `candidate` is a name a file-sync tool gives to a conflicting
// copy of `base_name` ("key.sync-conflict-....json", "key (2).json", ...).
bool is_conflict_copy_of(std::string_view candidate, std::string_view base_name);

// The one session id rule: 1 to 255 bytes of ASCII letters, digits, "-",
// "." and "_", not beginning with ".": one plain name directly under the
// sessions root.
bool is_valid_session_id(std::string_view id);

}  // namespace tamsu::syncsafe
