// The session view's playback: a session's "meeting.opus", checked to lie in
// its own session folder, copied decrypted into private memory-backed
// storage (a tmpfs folder only the user can enter) for the web view, and
// served by the shell as "tamsu://localhost/playback/{token}.opus". There
// is one live copy per process; making a new one deletes the old, and the
// copy goes at release, deletion of its session, a vault lock, a profile
// switch or move, and exit. Without such storage playback is off.
//
//   init_playback_dir(private_media_dir(runtime_dir));     // once, at set-up
//   auto url = prepare_playback_copy(root, id, unlocked);   // blocking pool
//   release_playback_url(*url);
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {
class MediaReader;
}

namespace tamsu::sessions {

inline constexpr std::string_view kPlaybackUrlPrefix = "tamsu://localhost/playback/";

// True on tmpfs and ramfs; false for anything else or an error.
bool is_memory_backed(const std::filesystem::path& path);

// "{runtime}/tamsu-media" when the runtime folder is absolute, a real
// directory at exactly 0700, owned by this user and memory-backed; else
// "{shm}/tamsu-media-{euid}" when the shared-memory folder is a real
// memory-backed directory; else none. Creates nothing.
std::optional<std::filesystem::path> private_media_dir(
    const std::optional<std::string>& runtime_dir, const std::filesystem::path& shm = "/dev/shm");

// Creates the folder at 0700 when absent, or forces an existing one to
// 0700; refuses a link or non-folder ("{} is not a directory") and another
// user's folder ("{} belongs to another user").
[[nodiscard]] std::expected<void, syncsafe::IoError> ensure_private_dir(
    const std::filesystem::path& path);

// What a copy came to when it did not give a file.
struct CopyRefusal {
  // The vault locked while the copy was written; nothing remains.
  bool vault_locked = false;
  // The recording was gone by the time the copy was complete (its session
  // deleted meanwhile); nothing remains.
  bool source_gone = false;
  std::optional<syncsafe::IoError> io;
};

// One process's copies: under `base`, the folder named by the process id.
class PlaybackCopies {
 public:
  PlaybackCopies(std::filesystem::path base, pid_t pid);
  PlaybackCopies(const PlaybackCopies&) = delete;
  PlaybackCopies& operator=(const PlaybackCopies&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Removes what ended processes left: every entry but the folders named by
  // a live process other than this one. An entry that cannot be removed is
  // passed over; the first such error is returned once the rest are gone.
  [[nodiscard]] std::expected<void, syncsafe::IoError> sweep();

  // Copies the stream to "{token}.opus" through a hidden staging file and
  // makes it the live copy (the previous one is deleted). `unlocked` is
  // asked again once the copy is complete; false deletes it. So is a copy
  // whose `source`, when given, is no longer a regular file then: asked
  // under the same lock a deletion's release takes after the folder has
  // left its name, a copy of a session deleted meanwhile never stays.
  [[nodiscard]] std::expected<std::filesystem::path, CopyRefusal> write_copy(
      std::string_view session_id, sealfile::MediaReader& stream,
      const std::function<bool()>& unlocked, const std::filesystem::path& source = {});

  bool release_url(std::string_view url);
  bool release_for_session(std::string_view session_id);
  // The live copy and whatever a copy still being written has put in the
  // process's folder: that copy then fails (VaultLocked after a lock).
  void release_all();
  // The live copy's path when `name` is exactly its file name.
  std::optional<std::filesystem::path> file_for_name(std::string_view name) const;

 private:
  struct Live {
    std::filesystem::path path;
    std::string session_id;
  };

  std::filesystem::path base_;
  std::filesystem::path dir_;
  pid_t pid_;
  mutable std::mutex mutex_;
  std::optional<Live> current_;
};

// "tamsu://localhost/playback/{file name}".
std::string playback_file_url(const std::filesystem::path& copy);

// The canonical path of the session's "meeting.opus": Config "invalid
// session id: {}", "meeting.opus not found", "canonicalize playback path:
// {}", "canonicalize sessions root: {}", or "playback path escapes the
// sessions directory (symlink?)" for any file that is not the session's own
// (a link to another session's recording included).
[[nodiscard]] Result<std::filesystem::path> resolve_playback_audio_path(
    const std::filesystem::path& sessions_root, std::string_view session_id);

// The process's copies, set once (later calls change nothing); then the
// base is swept. None: playback is off.
void init_playback_dir(const std::optional<std::filesystem::path>& base);
// Null before init_playback_dir or with playback off.
PlaybackCopies* playback_copies();

// The URL of a fresh copy. VaultLocked while `vault_unlocked` answers false
// (also when it turns false during the copy), the resolver's errors (Config
// "meeting.opus not found" also when the session is deleted during the
// copy), Config
// "playback needs memory-backed storage (XDG_RUNTIME_DIR or /dev/shm);
// export the audio to listen", Config "playback audio: {}".
[[nodiscard]] Result<std::string> prepare_playback_copy(
    const std::filesystem::path& sessions_root, std::string_view session_id,
    const std::function<bool()>& vault_unlocked);
bool release_playback_url(std::string_view url);
bool release_playback_copy_for_session(std::string_view session_id);
void release_all_playback_files();
// For the shell: the live copy's path when `name` is its file name.
std::optional<std::filesystem::path> playback_file_for_name(std::string_view name);

// Whether an address path of the application's origin asks for a playback
// copy ("/playback/..."); such a path is answered from the copies or not
// at all.
bool is_playback_request(std::string_view url_path);
// The live copy an address path names: only "/playback/{32 hex}.opus" of
// the live copy; nothing of the path is ever joined to a folder.
std::optional<std::filesystem::path> playback_file_for_request(std::string_view url_path);

}  // namespace tamsu::sessions
