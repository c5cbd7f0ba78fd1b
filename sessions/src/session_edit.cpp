/*
 * Cuts a recorded session at a given time, drops what lies after it, and renders the outcome as
 * JSON. The work up to the manifest's commit only prepares: shortened files are staged and the
 * pending cut is written down. Committing the manifest is the turning point, after which the cut
 * is carried through and not undone. The order of these steps must stay as it is.
 */
#include "tamsu/sessions/session_edit.hpp"

#include <fmt/format.h>

#include "cut_record.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sessions/cutting.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;

Result<TruncateResult> truncate_session(const SessionEdit& edit, std::uint64_t cut_ms) {
  // Held until the function returns, so the busy check, the commit and the finishing steps all
  // happen under one lock.
  auto lifecycle = recording::lock_session_lifecycle();
  if (auto free = refuse_busy(edit); !free) return std::unexpected(free.error());
  // Runs before the manifest is loaded, so that this cut is worked out on the session as the
  // earlier one leaves it.
  if (auto earlier = finish_interrupted_cut_locked(edit.folder, edit.workers); !earlier)
    return std::unexpected(earlier.error());
  auto manifest = load_manifest_for_edit(edit.folder, edit.session_id);
  if (!manifest) return std::unexpected(manifest.error());
  auto parts = partition_chunks_at(*manifest, cut_ms);
  if (!parts) return std::unexpected(parts.error());
  // A cut that keeps the last chunk whole (one whose start the timeline
  // does not know) would remove nothing yet drop the summary and chapters.
  if (parts->offset_ms == 0 && parts->removed.empty())
    return std::unexpected(edit_error(SessionError::Kind::Config, std::string(kNothingAfterCut)));
  const std::uint32_t rate = cut_rate(*manifest);
  std::vector<records::ChunkManifest> kept = parts->kept;

  StagedFiles heads;
  // A non-zero offset means the cut falls inside the last kept chunk, so its tracks are split and
  // its entry shortened. At zero the cut lies on a chunk boundary and no track is rewritten.
  if (parts->offset_ms != 0) {
    auto split = split_chunk_tracks(edit.folder, kept.back(), parts->offset_ms, rate,
                                    discard_track_tail, edit.workers);
    if (!split) return std::unexpected(split.error());
    shorten_kept_chunk(kept.back(), parts->offset_ms, split->cut_sample);
    heads = std::move(split->heads);
  }
  // Raw audio cleared: the meeting audio is what is left, and is cut too.
  const bool on_meeting_audio = cut_works_on_meeting_audio(edit.folder, *manifest);
  // Comes after the shortening, because the length is computed from the last kept chunk as it now
  // stands. The new audio joins the staged files and is released with them.
  if (on_meeting_audio) {
    auto audio = cut_meeting_audio(
        edit.folder, cut_length_ms(*manifest, kept.back(), parts->offset_ms), std::nullopt);
    if (!audio) return std::unexpected(audio.error());
    heads.add(std::move(*audio));
  }
  std::vector<fs::path> removed;
  for (const records::ChunkManifest& chunk : parts->removed) {
    if (auto chunk_folder = chunk_folder_of(edit.folder, chunk))
      removed.push_back(std::move(*chunk_folder));
  }
  const PendingCut pending =
      pending_cut_of(edit.folder, cut_ms, *manifest, heads, removed, on_meeting_audio);
  // Written before the manifest changes, so that no committed cut lacks its record.
  if (auto recorded = write_pending_cut(edit.folder, pending); !recorded)
    return std::unexpected(recorded.error());
  PendingCutRecord record(edit.folder);
  if (auto committed = commit_cut_manifest(edit.folder, kept); !committed)
    return std::unexpected(committed.error());
  // The manifest names the shortened chunk and no longer the removed ones:
  // from here on the session is cut, and the cut is finished.
  record.committed();
  (void)heads.release();
  // An error from here on does not mean that nothing happened: the manifest is already cut.
  auto outcome = finish_committed_cut(edit.folder, pending, edit.workers);
  if (!outcome) return std::unexpected(outcome.error());
  TAMSU_INFO(kEditTarget, "truncated {} after {}ms: kept {} chunk(s), removed {}", edit.session_id,
             cut_ms, kept.size(), parts->removed.size());
  return TruncateResult{parts->removed.size(), kept.size(), outcome->duration_seconds,
                        std::move(outcome->untrimmed_logs)};
}

// The object is left open here; finish_cut_reply takes over the writer, receives the untrimmed
// logs and returns the finished text.
std::string truncate_result_json(const TruncateResult& result) {
  json::Writer writer(json::WriterOptions{.layout = json::Layout::Compact});
  writer.begin_object();
  writer.member("chunks_removed", result.chunks_removed);
  writer.member("chunks_kept", result.chunks_kept);
  writer.member("duration_seconds", result.duration_seconds);
  return finish_cut_reply(std::move(writer), result.untrimmed_logs);
}

}  // namespace tamsu::sessions
