// Truncating a recorded session after a point of its audio timeline, and
// splitting it in two there. Each runs under the session lifecycle lock
// from its first read to its last write, so a deletion waits for it and
// no other writer sees the session half cut; a session that is being
// recorded, finalized or transcribed is refused (Busy) before anything is
// read.
//
//   auto cut = truncate_session({folder, id, is_busy}, 450'000);
//   auto split = split_session({folder, id, is_busy}, 450'000);   // new "tamsu-{start}"
//
// Both leave the session as it was when they fail before the source's
// manifest is committed; the split then also takes back every chunk it
// moved and removes the new folder (a chunk folder that cannot be moved
// back keeps the new folder, a session of its own, and the error says so).
// From the commit on the cut is finished: by the edit, which tries a step
// that fails once more, else from "cut.pending.json" at the next open
// (`finish_interrupted_cut`). A session whose raw chunk audio was cleared
// is cut in its "meeting.opus" (or refused before anything changes when
// that does not read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

inline constexpr std::string_view kSplitTitle = "Split recording";
// The record of a cut between its commit and its end, in the session folder.
inline constexpr std::string_view kPendingCutFile = "cut.pending.json";
// In the session a split is making, from its folder's making until the
// source's cut is committed: the source's session id. A folder that still
// holds it at the next start is a split that never came about.
inline constexpr std::string_view kSplitSourceFile = "split.source";
inline constexpr std::string_view kCutLeftUnfinished =
    "The recording was cut, but some of its files could not be updated yet";

// Whether the session is being recorded or finalized (the command layer's
// knowledge); a transcription in progress is told by its work mark.
using SessionBusyTest = std::function<bool(std::string_view session_id)>;

struct SessionEdit {
  // The session folder, resolved from its id.
  std::filesystem::path folder;
  std::string session_id;
  SessionBusyTest busy;
  // Threads for the file work (re-sealing the moved chunks, reading the cut
  // chunk's tracks); 0: one a processor, at most eight.
  std::size_t workers = 0;
};

struct TruncateResult {
  std::uint64_t chunks_removed = 0;
  std::uint64_t chunks_kept = 0;
  std::uint64_t duration_seconds = 0;
  std::vector<std::string> untrimmed_logs;
  bool operator==(const TruncateResult&) const = default;
};

struct SplitResult {
  std::string new_session_id;
  std::uint64_t chunks_moved = 0;
  std::uint64_t chunks_kept = 0;
  std::vector<std::string> untrimmed_logs;
  bool operator==(const SplitResult&) const = default;
};

// Busy; the refusals of the cutting core (a cut at 0 leaves nothing, one
// at the end has nothing after it); Io "read {}: {}",
// "write {}: {}"; Config/Io of the manifest and transcripts. Then
// `transcript.md` is rendered again.
[[nodiscard]] Result<TruncateResult> truncate_session(const SessionEdit& edit,
                                                      std::uint64_t cut_ms);

// The part from the cut on becomes "tamsu-{start}" (the next free number
// when taken), finalized, titled kSplitTitle, with its own key in a sealed
// profile. Errors as the truncation's, and Io "create {}: {}", "move {} ->
// {}: {}".
[[nodiscard]] Result<SplitResult> split_session(const SessionEdit& edit, std::uint64_t cut_ms);

// Finishes a cut of the session that stopped after its commit (a write that
// failed, a crash), or drops what one that stopped before it staged: the
// session as after the cut, or as before it, never between. False when
// there was none. Run at the session's next open (the integrity sweep,
// a repair, the next edit), under the session lifecycle lock. Errors as
// the cut's; a record that does not read (a locked vault) is left for later.
[[nodiscard]] Result<bool> finish_interrupted_cut(const std::filesystem::path& folder);

// The replies, fields in their order, compact.
std::string truncate_result_json(const TruncateResult& result);
std::string split_result_json(const SplitResult& result);

}  // namespace tamsu::sessions
