// Cutting a recorded session at a point of its audio timeline (the chunks
// laid end to end in index order, the first starting at 0 ms): what the
// truncation and the split share.
//
//   auto manifest = load_manifest_for_edit(folder, id);
//   auto parts = partition_chunks_at(*manifest, cut_ms);      // kept, removed, offset
//   auto straddle = split_chunk_tracks(folder, parts->kept.back(), parts->offset_ms,
//                                      cut_rate(*manifest), sink);   // heads staged
//   ... the caller's own work on the removed chunks, nothing yet in place ...
//   commit_cut_manifest(folder, kept, offset);                 // the point of no return
//   straddle->heads.commit();
//   auto outcome = finish_cut(folder, *manifest, kept, offset);   // may run again
//
// A cut keeps the session whole: every track of the chunk the cut falls
// inside is read (and must read whole) before anything changes, its head is
// written beside it and renamed over it only once the manifest names the
// shortened chunk, so a failure before that commit leaves the folder as it
// was. The caller holds the session lifecycle lock for the whole cut, which
// keeps deletions and the other session writers out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::sessions {

inline constexpr std::string_view kNothingAfterCut = "Nothing recorded after that point";
inline constexpr std::string_view kNothingBeforeCut =
    "Cut point is before the first chunk — nothing would be left";
inline constexpr std::string_view kTelemetryLog = "telemetry.jsonl";
inline constexpr std::string_view kLiveTranscriptLog = "live_transcript.jsonl";

inline constexpr std::string_view kMeetingAudioFile = "meeting.opus";

// The derived files a cut makes stale, deleted in this order: each may
// hold what the cut removed (the question index, "chunks.json" and
// "embeddings.bin", is built again by the next question). The in-meeting
// chat goes too: every turn sends its thread's transcript context again,
// and a thread seeded with the whole transcript is never given the cut one.
inline constexpr std::string_view kStaleAfterCut[] = {
    "summary.json",   "summary.md",     "chapters.json", "chunks.json",
    "embeddings.bin", "call-chat.json", "transcript.md", "meeting.opus"};
// The folder of the meeting's prompt analyses, each written from the
// transcript before the cut; removed with the files above.
inline constexpr std::string_view kStaleFolderAfterCut = "analyses";

struct ChunkPartition {
  // Entries whose start lies at or before the cut (or whose index the
  // timeline does not know), in manifest order.
  std::vector<records::ChunkManifest> kept;
  // Entries that start after the cut.
  std::vector<records::ChunkManifest> removed;
  // The cut less the start of the last kept entry.
  std::uint64_t offset_ms = 0;
};

struct CutOutcome {
  // Whole seconds of audio the session keeps.
  std::uint64_t duration_seconds = 0;
  // "telemetry.jsonl", "live_transcript.jsonl" when kept whole.
  std::vector<std::string> untrimmed_logs;
};

// SessionNotFound (the id) when the folder is not a directory; else the
// manifest as `load_manifest_by_session_id` reads it (layouts 0 and 1
// refused).
[[nodiscard]] Result<records::SessionManifest> load_manifest_for_edit(
    const std::filesystem::path& folder, std::string_view session_id);

// A chunk that starts at the cut is removed with those after it, and the
// one before it kept whole (offset 0). Config kNothingBeforeCut when no
// chunk starts before the cut (a cut at 0, a manifest without chunks);
// Config kNothingAfterCut when nothing lies after the cut: no later chunk,
// and the cut at or past the end of the last kept one (or its length
// unknown).
[[nodiscard]] Result<ChunkPartition> partition_chunks_at(const records::SessionManifest& manifest,
                                                         std::uint64_t cut_ms);

// The manifest's rate, at least 8000.
std::uint32_t cut_rate(const records::SessionManifest& manifest);

// The chunk's length in ms: its sample counts, else its whole seconds.
std::optional<std::uint64_t> chunk_length_ms(const records::ChunkManifest& chunk,
                                             std::uint32_t sample_rate);

// The folder of the chunk's microphone track, when it lies strictly inside
// the session folder (the checked join refuses climbing, absolute and
// linked paths).
std::optional<std::filesystem::path> chunk_folder_of(const std::filesystem::path& folder,
                                                     const records::ChunkManifest& chunk);

// Files written beside their targets, put in place together once a change
// is committed; those not put in place are removed when it goes.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(StagedFiles&& other) noexcept : files_(std::exchange(other.files_, {})) {}
  StagedFiles& operator=(StagedFiles&& other) noexcept;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() { discard(); }

  void add(std::filesystem::path staged, std::filesystem::path target);
  // Takes over the other's files, to be committed after these.
  void add(StagedFiles&& other);
  // Renames each over its target; Io "write {}: {}" at the first that fails
  // (the rest are removed).
  [[nodiscard]] Result<void> commit();
  void discard();
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files() const {
    return files_;
  }
  // Gives up the files without removing them: the caller now answers for
  // them (a record of a committed cut that finishes them).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> release() {
    return std::exchange(files_, {});
  }

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files_;
};

// Given each cut track's stored relative path and its tail samples.
using TailSink =
    std::function<Result<void>(std::string_view relative, std::span<const std::int16_t> tail)>;

struct ChunkSplit {
  // Relative path of each track cut → its tail's sample count.
  std::map<std::string, std::uint64_t> tails;
  // The heads, written beside their tracks, for the caller to commit.
  StagedFiles heads;
  // The sample the cut falls on.
  std::uint64_t cut_sample = 0;
};

// Cuts the chunk's microphone, system, echo-cancelled and denoised tracks
// (the present ones) at rate × offset / 1000. Every track is read whole
// first (Io "read {}: {}"); then each tail goes to the sink and each head
// is staged (Io "write {}: {}"). A track no longer than the cut is left
// alone. Nothing of the session changes here. The tracks are read, and
// then cut, on up to `workers` threads at once (0: one a processor), so the
// sink must take calls from several threads; when several tracks fail, the
// error is that of the first in the order above.
[[nodiscard]] Result<ChunkSplit> split_chunk_tracks(const std::filesystem::path& folder,
                                                    const records::ChunkManifest& chunk,
                                                    std::uint64_t offset_ms, std::uint32_t rate,
                                                    const TailSink& sink, std::size_t workers = 1);

// The truncation's sink: keeps nothing.
Result<void> discard_track_tail(std::string_view relative, std::span<const std::int16_t> tail);

// The kept entry cut at the offset: whole seconds rounded up, its end
// moved, its sample counts capped at the cut sample.
void shorten_kept_chunk(records::ChunkManifest& chunk, std::uint64_t offset_ms,
                        std::uint64_t cut_sample);

// Replaces the manifest's chunks by the kept ones and clamps its recording
// segments to the last of them, as a change of the file's current version.
// A write that put the file in place but failed to flush it counts as done:
// the session reads as cut from then on.
[[nodiscard]] Result<void> commit_cut_manifest(const std::filesystem::path& folder,
                                               const std::vector<records::ChunkManifest>& kept);

// The session's length on the timeline once cut: the start of the last
// kept entry (placed by `loaded`, the manifest as it was) plus the offset,
// or that entry's whole length when the offset is 0.
std::uint64_t cut_length_ms(const records::SessionManifest& loaded,
                            const records::ChunkManifest& last_kept, std::uint64_t offset_ms);

// Whether the meeting's compressed audio is the only audio some chunk has
// left: "meeting.opus" is there and a chunk of the manifest has none of its
// track files (its raw audio was cleared). Such a session is cut in
// "meeting.opus" itself; deleting it would lose that audio for good.
bool cut_works_on_meeting_audio(const std::filesystem::path& folder,
                                const records::SessionManifest& manifest);

// The refusal when the meeting audio such a cut needs does not read.
inline constexpr std::string_view kMeetingAudioUnreadable =
    "This meeting's recorded audio was deleted to save space and its compressed audio could not "
    "be read, so it cannot be cut without losing it";

// Decodes the folder's "meeting.opus" and stages its first `keep_ms`,
// encoded again, beside it (committed with the heads); with `tail_folder`,
// what follows is written there as that session's "meeting.opus" at once
// (a new folder the caller takes back on failure). Config
// kMeetingAudioUnreadable (with the reason) when it does not decode or
// holds nothing before the cut; Io "write {}: {}". Nothing of the folder
// changes here.
[[nodiscard]] Result<StagedFiles> cut_meeting_audio(
    const std::filesystem::path& folder, std::uint64_t keep_ms,
    const std::optional<std::filesystem::path>& tail_folder);

// The rest of the cut, once the manifest is committed: the live speaker
// overlays go, both transcripts lose what lies after the cut (under the
// session mutation lock), the telemetry and live transcript are cut or
// named as kept whole (when they do not read; one that reads but is not
// written back is an Io error), the stale derived files go. Every step
// can run again over its own result, so a cut that stopped is finished by
// running this once more. `loaded` is the
// manifest as it was before the cut, placing the kept chunks on the
// timeline. With `meeting_audio_cut`, "meeting.opus" was cut in place and
// stays.
[[nodiscard]] Result<CutOutcome> finish_cut(const std::filesystem::path& folder,
                                            const records::SessionManifest& loaded,
                                            const std::vector<records::ChunkManifest>& kept,
                                            std::uint64_t offset_ms,
                                            bool meeting_audio_cut = false);

// Deletes the stale derived files (those of kStaleAfterCut and the folder
// kStaleFolderAfterCut; "meeting.opus" stays with `meeting_audio_cut`). Run as soon as a cut is
// committed, so that a cut left unfinished leaves nothing the search or the questions read from
// what it removed, and by `finish_cut` again.
void remove_stale_after_cut(const std::filesystem::path& folder, bool meeting_audio_cut);

// The transcript's chunks up to the last kept one, that one's segments
// trimmed at the offset (none when the offset is 0).
void cut_transcript_at(records::SessionTranscript& transcript, std::uint32_t last_index,
                       std::uint64_t offset_ms);

}  // namespace tamsu::sessions
