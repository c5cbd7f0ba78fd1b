// The locks that keep session folders whole, in one place so every layer
// that writes sessions (transcription, finalization, the session store,
// diarization) takes the same ones without reaching up. Their order,
// outermost first; a lock is never requested while a later one is held:
//
//   background pass lock (runtime::run_at_background_priority)
//   → engine locks (transcribe::transcription_engine_lock, the voice model's)
//   → session lifecycle lock (`lock_session_lifecycle`)
//   → phone inbox lock (`phone_sync::inbox_lock`)
//   → session mutation lock (`session_mutation_lock`)
//   → per-session manifest lock (`lock_manifest`)
//   → session record lock (`lock_session_records`: meta.json, speakers.json)
//   → session folder lock (sealfile::lock_session_folder)
//   → vault writer → vault passphrase lock
//
// A debug build aborts at the request that breaks it (common/lock_order.hpp).
//
// The lifecycle lock decides whether a session folder exists: deletion,
// imports and note-only creation hold it while they create or remove one.
// Only the recorder, imports and note-only creation make session folders;
// every other writer takes `lock_live_session` before it writes, so a
// session deleted meanwhile is never brought back, and holds it only for
// the write, never across a decode or a language-model request:
//
//   auto live = lock_live_session(folder);
//   if (!live) return ...;                 // deleted: write nothing
//   std::lock_guard mutation(session_mutation_lock());
//   ... replace transcript.json ...
//
// Lines of the diagnostic files (metrics.jsonl, telemetry.jsonl) go
// without it: a deletion renames the folder away before it empties it and
// no file writer makes a missing parent, so a line after it finds no
// folder and makes none.
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/recording/errors.hpp"

namespace tamsu::recording {

using SessionLock = std::unique_lock<common::RankedMutex>;

// The one process-wide session lifecycle lock (also called the removal or
// import lock). Not re-entrant.
SessionLock lock_session_lifecycle();

// Held while a session's transcript is checked and replaced (transcription,
// promotion, gap patching, dedup, polishing, edits) and while a session is
// removed by sync. Not re-entrant.
common::RankedMutex& session_mutation_lock();

// Serialises the read-modify-writes of one folder's manifest in this
// process. Not re-entrant. Taken by `update_session_manifest`; callers that
// compose several steps into one update may hold it and call
// `update_session_manifest_locked`.
SessionLock lock_manifest(const std::filesystem::path& session_dir);

// Serialises every read-modify-write of `meta.json`, `speakers.json` and the
// run id, for all sessions. Not re-entrant. A writer that also mirrors into
// the manifest takes `lock_session_records_of` instead.
SessionLock lock_session_records();

// The folder's manifest lock, then the session record lock: what an edit of
// `meta.json` or the run id holds, since both are mirrored into the
// manifest. Given up in the reverse order.
struct SessionRecordLocks {
  SessionLock manifest;
  SessionLock records;
};
SessionRecordLocks lock_session_records_of(const std::filesystem::path& session_dir);
// The same for one edit across many folders: every folder's manifest lock
// (a folder named twice is locked once), then the record lock. The
// manifest locks are taken in one order whatever the order given, so two
// such edits never wait on each other.
struct SessionRecordLocksOfAll {
  std::vector<SessionLock> manifests;
  SessionLock records;
};
SessionRecordLocksOfAll lock_session_records_of_all(
    std::span<const std::filesystem::path> session_dirs);
// Folders one batch of an edit of many takes those locks for. They stay
// held across the batch's writes and flushes, so every other edit of a
// session record waits at most that long.
inline constexpr std::size_t kRecordEditBatch = 64;
// Calls `each(batch, start)` for `items` kRecordEditBatch at a time (the
// last batch shorter), `start` being where the batch begins in `items`.
template <class T, class Each>
void for_each_record_batch(std::span<T> items, Each&& each) {
  for (std::size_t start = 0; start < items.size(); start += kRecordEditBatch)
    each(items.subspan(start, std::min(kRecordEditBatch, items.size() - start)), start);
}

// The lifecycle lock, once the folder is still a session: a real directory
// (not a link) holding a regular `manifest.json`. SessionDirNotFound
// otherwise, with the lock let go again.
[[nodiscard]] std::expected<SessionLock, RecordingError> lock_live_session(
    const std::filesystem::path& session_dir);

// The same test without the lock, for a long pass that wants to stop early
// once its session is gone.
bool session_folder_is_live(const std::filesystem::path& session_dir);

// Whether the session's folder is no longer there (no real directory at its
// path), once a deletion under way has ended: for a pass whose read of a
// session file failed, to tell the session's deletion, which it reports as
// the session gone, from a fault of a session still there (a missing file,
// the manifest's too, stays the error it is). Takes the lifecycle lock:
// never asked while it or a later lock is held.
bool session_folder_deleted(const std::filesystem::path& session_dir);

// Marks a session a long pass reads the audio of (a batch transcription)
// while it runs, so an edit that would cut or move that audio refuses
// rather than change it under the pass. Marks of one folder count up;
// dropping the mark ends it. With `std::try_to_lock` the mark is placed
// only on a folder that has none, the look and the mark one step, so of
// two passes that must not run side by side (two repairs) the second sees
// the first's mark however close they start; `held` tells.
class SessionWorkMark {
 public:
  explicit SessionWorkMark(const std::filesystem::path& session_dir);
  SessionWorkMark(const std::filesystem::path& session_dir, std::try_to_lock_t);
  ~SessionWorkMark();
  SessionWorkMark(const SessionWorkMark&) = delete;
  SessionWorkMark& operator=(const SessionWorkMark&) = delete;

  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = true;
};
bool session_has_work(const std::filesystem::path& session_dir);

}  // namespace tamsu::recording
