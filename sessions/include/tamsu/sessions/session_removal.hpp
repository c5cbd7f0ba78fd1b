// Removing a whole session folder, under the one lock under which session
// folders are created or removed (recording/session_locks.hpp, which also
// states the lock order).
//
//   auto held = lock_session_lifecycle();
//   auto origin = read_session_origin(folder, id);
//   if (auto removed = remove_session_dir(root, folder); !removed) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::sessions {

// The one process-wide lock that deletion, imports (desktop and phone), the
// cleanup of imports cut short and phone tombstones hold while they create
// or remove session folders, and that every other session writer takes
// (through `recording::lock_live_session`) to find its folder still there.
using recording::lock_session_lifecycle;

// The one session id rule (syncsafe's).
using syncsafe::is_valid_session_id;

// The folder with every link resolved, when it lies inside the resolved
// root (whole components compared). Config "canonicalize session path:
// {}", "canonicalize sessions root: {}" or "session path escapes the
// sessions directory (symlink?)".
[[nodiscard]] Result<std::filesystem::path> canonical_session_path(
    const std::filesystem::path& sessions_root, const std::filesystem::path& folder);

struct SessionOrigin {
  std::string device;
  std::string session;
  bool operator==(const SessionOrigin&) const = default;
};
// The phone a session came from: the manifest's "origin_device" and its
// "origin_session" (the local id when that is not a string). None for an
// unreadable manifest or a missing or empty device.
std::optional<SessionOrigin> read_session_origin(const std::filesystem::path& folder,
                                                 std::string_view session_id);

// Removes one session folder and all it holds, never following a link
// inside it. Refused, with nothing touched, unless the folder is a real
// directory (not a link) whose resolved parent is the resolved root and
// whose name is a valid session id. The folder's playback copy goes first;
// then the folder is renamed to the hidden ".{id}.removing" (flushed) and
// emptied there, so a removal cut short leaves the session whole under its
// name or none of it there (a disk that refuses the rename has it emptied
// in place). Its session keys are forgotten whatever the outcome. Io
// "delete {}: {}".
[[nodiscard]] Result<void> remove_session_dir(const std::filesystem::path& sessions_root,
                                              const std::filesystem::path& folder);

// Where a clearing of a session's raw audio empties its chunks, once an
// empty folder has taken their place (library/raw_audio.hpp).
inline constexpr std::string_view kChunksLeaving = ".chunks.removing";

// Whether an entry of the sessions folder is what a removal killed part way
// left: ".{id}.removing" with a valid id. No session, and no library data:
// it goes at the next sweep.
bool is_left_over_removal(std::string_view name);

// Removes what removals killed part way left: ".{id}.removing" in the
// sessions folder, and a session's ".chunks.removing" (a clearing of its
// raw audio cut short, whose chunks have already left their place); how
// many went. Run once a start, before the sweep that repairs sessions.
std::uint64_t remove_left_over_removals(const std::filesystem::path& sessions_root);

}  // namespace tamsu::sessions
