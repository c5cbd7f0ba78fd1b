/*
 * Cuts a recorded session at a point on its timeline and holds the steps other code strings into a
 * cut. partition_chunks_at turns the cut time into kept chunks, removed chunks and an offset
 * inside the last kept one, and the later steps work from that result. Shortened audio is first
 * written to staged files beside the originals, then commit_cut_manifest makes the cut take
 * effect, and finish_cut brings the transcripts and logs into line. The steps after the commit may
 * run more than once for the same cut, so they start from the manifest as it was before it and
 * give the same result again.
 */
#include "tamsu/sessions/cutting.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "edit_workers.hpp"
#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/recording/telemetry.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCutTarget = "tamsu::sessions::cutting";

SessionError cut_error(SessionError::Kind kind, std::string text) {
  return SessionError::of(kind, std::move(text));
}

std::string shown_path(const fs::path& path) { return common::utf8_lossy(path.native()); }

// Caps at the largest value instead of wrapping, so an absurd sample count from a manifest gives a
// very long length and not a short one. Callers that pass samples divide by the rate afterwards:
// 40000 samples become 40000000, and at 16000 Hz that is 2500 ms.
std::uint64_t saturating_ms(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return value > kMax / 1000 ? kMax : value * 1000;
}

// A chunk that is not in the map counts as starting at 0, so callers get a number and not an error
// for it.
std::uint32_t start_on_timeline(const std::unordered_map<std::uint32_t, std::uint32_t>& starts,
                                std::uint32_t index) {
  auto found = starts.find(index);
  return found == starts.end() ? 0 : found->second;
}

// The track paths of a chunk in the order they are cut.
std::vector<std::string> chunk_track_paths(const records::ChunkManifest& chunk) {
  // The first two paths are added even when they are empty strings, so callers skip empty entries
  // themselves. The order also decides which failure split_chunk_tracks reports.
  std::vector<std::string> out = {chunk.mic_wav_relative, chunk.system_wav_relative};
  if (chunk.mic_aec_wav_relative) out.push_back(*chunk.mic_aec_wav_relative);
  if (chunk.mic_dn_wav_relative) out.push_back(*chunk.mic_dn_wav_relative);
  return out;
}

// Follows symlinks, and a path whose status cannot be read counts as no file.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(path, ec));
}

// An Io error keeps its kind, and every other kind becomes Config.
SessionError from_manifest_store(const recording::RecordingError& error) {
  const bool file = error.kind() == recording::RecordingError::Kind::Io;
  return cut_error(file ? SessionError::Kind::Io : SessionError::Kind::Config, error.to_string());
}

// Whether a live transcript line starts at or after the cut: only a line
// that is an object with a non-negative integer "start_ms" can say so.
bool live_line_after(std::string_view line, std::uint64_t cut_ms) {
  // A line that does not parse gives false and so stays in the log: the cut drops just what it can
  // place in time.
  auto value = json::parse_json(line);
  if (!value || value->as_object() == nullptr) return false;
  const json::JsonValue* start = value->find("start_ms");
  if (start == nullptr || start->kind() != json::JsonValue::Kind::U64) return false;
  // A line that starts exactly at the cut goes, as a chunk that starts there does: with a cut at
  // 5000, 4999 stays and 5000 goes.
  return *start->as_u64() >= cut_ms;
}

// Cuts the live transcript; false when it had to be kept whole (it does not
// read); a rewrite that fails is the cut's error, for it can be done again.
Result<bool> cut_live_transcript(const fs::path& folder, std::uint64_t cut_ms) {
  const fs::path path = folder / kLiveTranscriptLog;
  auto lines = sealfile::read_record_lines(path);
  if (!lines) {
    // With no log there is nothing to trim, so this counts as done and the log is not listed as
    // untrimmed.
    if (lines.error().kind() == syncsafe::IoErrorKind::NotFound) return true;
    TAMSU_WARN(kCutTarget, "trim: {} kept whole: {}", kLiveTranscriptLog, lines.error().display());
    return false;
  }
  // Kept lines stay in their order and are written back as they were read. A second run at the
  // same cut finds nothing more to drop.
  std::vector<std::string> kept;
  for (std::string& line : lines->lines) {
    if (!live_line_after(line, cut_ms)) kept.push_back(std::move(line));
  }
  auto lock = sealfile::lock_session_for_path(path);
  if (auto written = sealfile::rewrite_record_file(path, kept); !written)
    return std::unexpected(
        cut_error(SessionError::Kind::Io,
                  fmt::format("write {}: {}", shown_path(path), written.error().display())));
  return true;
}

// Reads, cuts and writes back one transcript file; finish_cut holds the session mutation lock
// around it. A file that is missing, does not read or does not decode is left as it is and counts
// as done, so errors come from encoding and writing.
Result<void> cut_transcript_file(const fs::path& path, std::uint32_t last_index,
                                 std::uint64_t offset_ms) {
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return {};
  auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!transcript) return {};
  cut_transcript_at(*transcript, last_index, offset_ms);
  auto encoded = records::serialize_session_transcript(*transcript);
  if (!encoded)
    return std::unexpected(cut_error(SessionError::Kind::Config, encoded.error().to_string()));
  if (auto written = sealfile::write_session_bytes(
          path, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
      !written)
    return std::unexpected(cut_error(SessionError::Kind::Io, written.error().display()));
  return {};
}

}  // namespace

Result<records::SessionManifest> load_manifest_for_edit(const fs::path& folder,
                                                        std::string_view session_id) {
  // Checked before the load, so that a missing folder is reported as an unknown session and not as
  // a manifest that fails to read.
  std::error_code ec;
  if (!fs::is_directory(fs::status(folder, ec)))
    return std::unexpected(cut_error(SessionError::Kind::SessionNotFound, std::string(session_id)));
  return load_manifest_by_session_id(folder, session_id);
}

// The rate that turns a cut offset into a sample position. The floor of 8000 also covers a
// manifest with rate 0, where every offset would otherwise land on sample 0.
std::uint32_t cut_rate(const records::SessionManifest& manifest) {
  return std::max<std::uint32_t>(manifest.sample_rate, 8000);
}

// Takes the most direct measure the manifest has: the audio's own sample count, then the longer of
// the two tracks, then the whole seconds. Returns nothing when none is recorded, which
// partition_chunks_at treats differently from a length of 0. A rate of 0 is read as 1 to keep the
// division defined.
std::optional<std::uint64_t> chunk_length_ms(const records::ChunkManifest& chunk,
                                             std::uint32_t sample_rate) {
  const std::uint64_t rate = sample_rate == 0 ? 1 : sample_rate;
  if (chunk.audio_samples) return saturating_ms(*chunk.audio_samples) / rate;
  if (chunk.mic_samples || chunk.system_samples)
    return saturating_ms(
               std::max(chunk.mic_samples.value_or(0), chunk.system_samples.value_or(0))) /
           rate;
  if (chunk.duration_seconds) return saturating_ms(*chunk.duration_seconds);
  return std::nullopt;
}

// With chunks starting at 0, 10000 and 20000, a cut at 14000 keeps the first two, removes the
// third and gives offset 4000. A cut at 10000 keeps the first chunk whole, with offset 0. An
// offset of 0 thus means that the last kept chunk is not shortened, and callers test for it. The
// manifest's chunks are taken to be in timeline order, since kept.back() stands for the chunk the
// cut falls in.
Result<ChunkPartition> partition_chunks_at(const records::SessionManifest& manifest,
                                           std::uint64_t cut_ms) {
  const auto starts = recording::index_manifest_chunks(manifest);
  ChunkPartition out;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    // A chunk the timeline does not place is kept, so audio is not removed on a guess.
    auto found = starts.find(chunk.index);
    if (found != starts.end() && found->second > cut_ms) {
      out.removed.push_back(chunk);
    } else {
      out.kept.push_back(chunk);
    }
  }
  // A chunk that starts at the cut lies wholly after it (the interface
  // cuts where the next turn starts, and a turn may open a chunk): it goes
  // too, and the one before it is kept whole.
  bool on_a_start = false;
  // A loop, because several chunks can share one start when some have no length. Inserting at the
  // front keeps the removed chunks in manifest order.
  while (!out.kept.empty()) {
    auto found = starts.find(out.kept.back().index);
    if (found == starts.end() || found->second != cut_ms) break;
    out.removed.insert(out.removed.begin(), std::move(out.kept.back()));
    out.kept.pop_back();
    on_a_start = true;
  }
  // Reached by a cut at the very start, where the first chunk itself starts at the cut, and by a
  // manifest without chunks. Past this point kept is not empty, which the callers that use
  // kept.back() rely on.
  if (out.kept.empty())
    return std::unexpected(cut_error(SessionError::Kind::Config, std::string(kNothingBeforeCut)));
  const std::uint64_t start = start_on_timeline(starts, out.kept.back().index);
  // Once a chunk starting at the cut was moved out, the one before it starts earlier and the
  // difference would not be 0. The flag keeps that chunk from being shortened.
  out.offset_ms = !on_a_start && cut_ms > start ? cut_ms - start : 0;
  // With no chunk removed, the cut must fall inside the last one to take anything away. For a
  // chunk of 3000 ms, offset 2999 passes and 3000 is refused; an unknown length is refused too.
  if (out.removed.empty()) {
    auto length = chunk_length_ms(out.kept.back(), manifest.sample_rate);
    if (!length || out.offset_ms >= *length)
      return std::unexpected(cut_error(SessionError::Kind::Config, std::string(kNothingAfterCut)));
  }
  return out;
}

// Finds a chunk's folder from where its mic track lies, and returns it only when it is strictly
// below the session folder. For session folder /s/a, the track c0/mic.wav gives /s/a/c0.
std::optional<fs::path> chunk_folder_of(const fs::path& folder,
                                        const records::ChunkManifest& chunk) {
  auto joined = records::join_relative_path(folder, chunk.mic_wav_relative);
  if (!joined || !joined->has_parent_path()) return std::nullopt;
  const fs::path parent = joined->parent_path();
  auto p = parent.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    // Compared part by part and not as text, so /s/ab does not pass as lying under /s/a.
    if (p == parent.end() || *p != *f) return std::nullopt;
  }
  // The track lies directly in the session folder. Returning that folder would name the whole
  // session as one chunk's folder.
  if (p == parent.end()) return std::nullopt;
  return parent;
}

// Files this object still holds are unlinked before it takes the others, and the source is left
// empty, so a staged file has one owner. Without the self check, an assignment to itself would
// delete its own files.
StagedFiles& StagedFiles::operator=(StagedFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

// From here on this object answers for the staged file: discard() unlinks it unless commit() has
// taken it first.
void StagedFiles::add(fs::path staged, fs::path target) {
  files_.emplace_back(std::move(staged), std::move(target));
}

void StagedFiles::add(StagedFiles&& other) {
  for (auto& file : std::exchange(other.files_, {})) files_.push_back(std::move(file));
}

// Renames the files in the order they were added, and is not all or nothing. If the second of
// three fails, the first is already in place, the third's staged file is unlinked and the error
// names the second's target. The list is emptied up front, so a later discard() does not touch
// files that were committed.
Result<void> StagedFiles::commit() {
  auto files = std::exchange(files_, {});
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto renamed = sealfile::commit_staged_file(files[i].first, files[i].second); !renamed) {
      for (std::size_t j = i + 1; j < files.size(); ++j) ::unlink(files[j].first.c_str());
      return std::unexpected(cut_error(
          SessionError::Kind::Io,
          fmt::format("write {}: {}", shown_path(files[i].second), renamed.error().display())));
    }
  }
  return {};
}

// Unlink failures are ignored, so a staged file that is already gone does no harm, and a second
// call does nothing.
void StagedFiles::discard() {
  for (const auto& [staged, target] : files_) ::unlink(staged.c_str());
  files_.clear();
}

// The sink for a cut that does not store the tail. Reporting success lets split_chunk_tracks go on
// and stage the head.
Result<void> discard_track_tail(std::string_view, std::span<const std::int16_t>) { return {}; }

Result<ChunkSplit> split_chunk_tracks(const fs::path& folder, const records::ChunkManifest& chunk,
                                      std::uint64_t offset_ms, std::uint32_t rate,
                                      const TailSink& sink, std::size_t workers) {
  struct Track {
    std::string relative;
    fs::path path;
    std::vector<std::int16_t> samples;
    std::optional<SessionError> failed;
    std::optional<fs::path> staged;
  };
  // The result carries the staged heads, the length of each tail and the cut sample. The original
  // tracks are not replaced until the caller commits the heads. The sink may be called from
  // several threads at once, for different tracks.
  ChunkSplit out;
  // At 16000 Hz an offset of 2500 ms is sample 40000. kept_after works out the same number for the
  // manifest's counts, so the two must change together.
  out.cut_sample = std::uint64_t{rate} * offset_ms / 1000;
  std::vector<Track> tracks;
  for (const std::string& relative : chunk_track_paths(chunk)) {
    if (relative.empty()) continue;
    auto path = records::join_relative_path(folder, relative);
    // A track that is not on the disk is skipped and is no error. A chunk with none left gives a
    // result without heads.
    if (!path || !regular_file(*path)) continue;
    tracks.push_back({relative, *path, {}, {}, {}});
  }
  // Each track's own step records its failure, so the one reported is the
  // first in track order whichever thread met it first.
  auto each_track = [&](const std::function<void(Track&)>& step) -> Result<void> {
    (void)run_edit_steps(tracks.size(), edit_worker_count(tracks.size(), workers),
                         [&](std::size_t i, const std::atomic<bool>&) -> Result<void> {
                           // Reports success even when the step failed: the failure stays in the
                           // track, and the loop below picks the one to return. Each call writes
                           // to its own track, so no lock is needed.
                           step(tracks[i]);
                           return {};
                         });
    for (Track& track : tracks)
      if (track.failed) return std::unexpected(std::move(*track.failed));
    return {};
  };
  // Every track first: one that does not read whole stops the cut before
  // anything is written.
  if (auto read = each_track([&](Track& track) {
        auto samples = audio::read_whole_wav_samples(track.path);
        if (!samples) {
          track.failed = cut_error(
              SessionError::Kind::Io,
              fmt::format("read {}: {}", shown_path(track.path), samples.error().message));
          return;
        }
        track.samples = std::move(samples->samples);
      });
      !read)
    return std::unexpected(read.error());
  const auto cut = static_cast<std::size_t>(out.cut_sample);
  auto written = each_track([&](Track& track) {
    // A track that ends at or before the cut has no tail, so it is neither passed to the sink nor
    // rewritten. With the cut at 40000, a track of 40000 samples stays as it is and one of 40001
    // gives a tail of a single sample.
    if (out.cut_sample >= track.samples.size()) return;
    const std::span<const std::int16_t> all(track.samples);
    // The tail is handed over before the head is staged, so a track whose tail could not be stored
    // gets no shortened copy.
    if (auto sunk = sink(track.relative, all.subspan(cut)); !sunk) {
      track.failed = sunk.error();
      return;
    }
    auto staged = sealfile::stage_session_file_atomic({track.path, all.first(cut), rate});
    if (!staged) {
      track.failed =
          cut_error(SessionError::Kind::Io,
                    fmt::format("write {}: {}", shown_path(track.path), staged.error().display()));
      return;
    }
    track.staged = std::move(*staged);
  });
  // Staged heads go with `out`: committed by the caller, or removed with it.
  for (Track& track : tracks) {
    if (!track.staged) continue;
    // A track of 48000 samples cut at 40000 records 8000 here. This runs after the parallel steps
    // because the map and the list of heads are shared by all tracks.
    out.tails[track.relative] = track.samples.size() - cut;
    out.heads.add(std::move(*track.staged), track.path);
  }
  // Checked after the loop and not before it: heads staged by tracks that succeeded must belong to
  // the result first, or they would stay on the disk when another track failed.
  if (!written) return std::unexpected(written.error());
  return out;
}

void shorten_kept_chunk(records::ChunkManifest& chunk, std::uint64_t offset_ms,
                        std::uint64_t cut_sample) {
  // Rounded up to whole seconds, so a shortened chunk does not get a duration of 0: 1 ms gives 1,
  // 2500 ms gives 3 and 3000 ms gives 3. Callers pass an offset other than 0.
  const std::uint64_t seconds = (offset_ms + 999) / 1000;
  chunk.duration_seconds = seconds;
  chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + static_cast<std::int64_t>(seconds);
  for (std::optional<std::uint64_t>* count :
       {&chunk.mic_samples, &chunk.system_samples, &chunk.audio_samples}) {
    // Counts are only lowered: a track that ended before the cut keeps its own count, and an unset
    // count stays unset.
    if (*count) **count = std::min(**count, cut_sample);
  }
}

Result<void> commit_cut_manifest(const fs::path& folder,
                                 const std::vector<records::ChunkManifest>& kept) {
  // The kept list must not be empty, which partition_chunks_at ensures for the lists it returns.
  const records::ChunkManifest& last = kept.back();
  const std::uint32_t last_index = last.index;
  const std::int64_t end = last.ended_at_unix_seconds.value_or(last.started_at_unix_seconds);
  // The manifest is loaded here and changed in place, so fields other than the chunks and segments
  // keep the values this load finds.
  auto handle = recording::load_session_manifest(folder);
  if (!handle) return std::unexpected(from_manifest_store(handle.error()));
  auto updated = recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
    m.chunks = kept;
    // A segment with no end yet is closed at the cut, and one that runs past it is shortened. With
    // last index 3, segments 0-2, 3-5 and 6-8 become 0-2 and 3-3; the third is clamped here too,
    // but goes below because it begins after the cut.
    for (records::RecordingSegment& segment : m.recording_segments) {
      if (!segment.last_chunk_index || *segment.last_chunk_index > last_index)
        segment.last_chunk_index = last_index;
      if (!segment.stopped_at_unix_seconds || *segment.stopped_at_unix_seconds > end)
        segment.stopped_at_unix_seconds = end;
    }
    std::erase_if(m.recording_segments, [&](const records::RecordingSegment& segment) {
      return segment.first_chunk_index > last_index;
    });
  });
  if (updated) return {};
  // A write renamed into place whose flush failed: the session reads as
  // cut from here on, so the cut is committed and must be finished (the
  // flushes of its later writes carry the rename to the disk).
  const bool made =
      syncsafe::made_though_failed(folder / kManifestFile, updated.error().to_string(), [&] {
        // The same comparison as in cut_committed, so a cut taken as committed here is also
        // recognised when it is finished later from its record.
        auto now = read_manifest_in_dir(folder);
        return now && now->chunks == kept;
      });
  if (!made) return std::unexpected(from_manifest_store(updated.error()));
  return {};
}

// The offset counts from the start of the last kept chunk, not of the session. Chunks after that
// one go whole. Running it again at the same cut is expected, since an interrupted cut is finished
// by repeating its steps.
void cut_transcript_at(records::SessionTranscript& transcript, std::uint32_t last_index,
                       std::uint64_t offset_ms) {
  std::erase_if(transcript.chunks, [&](const records::ChunkTranscript& chunk) {
    return chunk.chunk_index > last_index;
  });
  if (offset_ms == 0) return;
  // Clamped because segment times are cut with 32 bits: an offset of 4294967296 would otherwise
  // wrap to 0 and cut away the whole chunk.
  const auto cut = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(offset_ms, std::numeric_limits<std::uint32_t>::max()));
  for (records::ChunkTranscript& chunk : transcript.chunks) {
    if (chunk.chunk_index != last_index) continue;
    for (records::TrackTranscript& track : chunk.tracks) {
      std::erase_if(track.segments, [&](records::Segment& segment) {
        // The call shortens a segment in place, and one it returns false for is dropped.
        return !transcript::truncate_segment_at(segment, cut);
      });
    }
  }
}

// Where the kept audio ends on the session's timeline. A last chunk starting at 10000 with offset
// 4000 gives 14000; with offset 0 and 40000 samples at 16000 Hz it gives 12500. An unknown length
// adds nothing.
std::uint64_t cut_length_ms(const records::SessionManifest& loaded,
                            const records::ChunkManifest& last_kept, std::uint64_t offset_ms) {
  const auto starts = recording::index_manifest_chunks(loaded);
  const std::uint64_t kept_part =
      offset_ms != 0 ? offset_ms
                     : chunk_length_ms(last_kept, loaded.sample_rate).value_or(std::uint64_t{0});
  return start_on_timeline(starts, last_kept.index) + kept_part;
}

// True when at least one chunk has no track file left on the disk: the meeting audio is then all
// that remains of that chunk, so it must be cut itself and cannot be dropped as stale.
bool cut_works_on_meeting_audio(const fs::path& folder, const records::SessionManifest& manifest) {
  if (!regular_file(folder / kMeetingAudioFile)) return false;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    bool has_audio = false;
    for (const std::string& relative : chunk_track_paths(chunk)) {
      if (relative.empty()) continue;
      auto path = records::join_relative_path(folder, relative);
      has_audio = has_audio || (path && regular_file(*path));
    }
    if (!has_audio) return true;
  }
  return false;
}

Result<StagedFiles> cut_meeting_audio(const fs::path& folder, std::uint64_t keep_ms,
                                      const std::optional<fs::path>& tail_folder) {
  // Re-encoded at the recorder's usual rate: a second lossy pass, the
  // price of keeping the only audio there is.
  constexpr std::uint32_t kRecodeKbps = 32;
  constexpr std::uint64_t kFramesPerMs = 16;  // the meeting audio is 16 kHz
  // Head and tail are handled differently: the tail, when a folder is given for it, is put in
  // place at once, while the head is returned staged and replaces the source when the caller
  // commits it.
  const fs::path source = folder / kMeetingAudioFile;
  auto decoded = recording::decode_meeting_opus(source);
  const std::uint64_t channels = decoded ? decoded->channels : 1;
  // Samples of all channels lie interleaved, so the position counts every channel: 2500 ms of
  // stereo is 2500 * 16 * 2 = 80000. A product too large for 64 bits is capped, and the result is
  // limited to the samples there are. When decoding failed this gives 0, which the next check
  // reports.
  const std::uint64_t cut = std::min<std::uint64_t>(
      keep_ms > std::numeric_limits<std::uint64_t>::max() / (kFramesPerMs * channels)
          ? std::numeric_limits<std::uint64_t>::max()
          : keep_ms * kFramesPerMs * channels,
      decoded ? decoded->samples.size() : 0);
  if (!decoded || cut == 0)
    return std::unexpected(
        cut_error(SessionError::Kind::Config,
                  fmt::format("{}: {}", kMeetingAudioUnreadable,
                              decoded ? std::string("it holds nothing before the cut")
                                      : decoded.error().to_string())));
  const std::span<const std::int16_t> all(decoded->samples);
  auto encode = [&](std::span<const std::int16_t> samples, const fs::path& target,
                    std::string_view suffix) -> Result<fs::path> {
    fs::path temp = target;
    // The temporary file lies beside its target, so placing it is a rename within one folder. The
    // suffix and process id keep it apart from other writers' files.
    temp += fmt::format(".{}.{}.tmp", suffix, ::getpid());
    auto encoded =
        recording::encode_ogg_opus(samples, decoded->channels, 16000, kRecodeKbps, temp, target);
    if (!encoded) {
      ::unlink(temp.c_str());
      return std::unexpected(
          cut_error(SessionError::Kind::Io,
                    fmt::format("write {}: {}", shown_path(target), encoded.error().to_string())));
    }
    return temp;
  };
  // Without audio past the cut no tail file is written. The tail comes before the head, so a
  // failure here returns with nothing staged for the source.
  if (tail_folder && cut < all.size()) {
    const fs::path target = *tail_folder / kMeetingAudioFile;
    auto tail = encode(all.subspan(cut), target, "tail");
    if (!tail) return std::unexpected(tail.error());
    if (auto placed = sealfile::commit_staged_file(*tail, target); !placed)
      return std::unexpected(
          cut_error(SessionError::Kind::Io,
                    fmt::format("write {}: {}", shown_path(target), placed.error().display())));
  }
  auto head = encode(all.first(cut), source, "cut");
  if (!head) return std::unexpected(head.error());
  StagedFiles staged;
  staged.add(std::move(*head), source);
  return staged;
}

Result<CutOutcome> finish_cut(const fs::path& folder, const records::SessionManifest& loaded,
                              const std::vector<records::ChunkManifest>& kept,
                              std::uint64_t offset_ms, bool meeting_audio_cut) {
  const records::ChunkManifest& last = kept.back();
  // The logs are cut by this time on the session's timeline, while the transcripts are cut by
  // chunk index and the offset inside the chunk.
  const std::uint64_t new_length = cut_length_ms(loaded, last, offset_ms);

  CutOutcome out;
  records::SessionManifest cut = loaded;
  cut.chunks = kept;
  std::uint64_t total_ms = 0;
  // Summed in milliseconds and divided once: two chunks of 1500 ms give 3 seconds, where rounding
  // each down first would give 2.
  for (const auto& entry : recording::chunk_timeline(cut)) total_ms += entry.duration_ms;
  out.duration_seconds = total_ms / 1000;

  records::remove_live_name_overlays(folder);
  {
    // Held across both read, cut and write rounds, so that other holders of this lock cannot
    // change a transcript in between. It is released before the logs are trimmed.
    std::lock_guard mutation(recording::session_mutation_lock());
    for (std::string_view name : {kTranscriptFile, kDedupTranscriptFile}) {
      if (auto done = cut_transcript_file(folder / name, last.index, offset_ms); !done)
        return std::unexpected(done.error());
    }
  }
  if (auto trimmed = recording::trim_telemetry_at_cut(folder, new_length); !trimmed) {
    // A log that reads but was not written back is cut again later; one
    // that does not read stays whole.
    if (sealfile::read_record_lines(folder / kTelemetryLog))
      return std::unexpected(cut_error(
          SessionError::Kind::Io, fmt::format("write {}: {}", shown_path(folder / kTelemetryLog),
                                              trimmed.error().display())));
    TAMSU_WARN(kCutTarget, "trim: {} kept whole: {}", kTelemetryLog, trimmed.error().display());
    out.untrimmed_logs.emplace_back(kTelemetryLog);
  }
  auto live = cut_live_transcript(folder, new_length);
  if (!live) return std::unexpected(live.error());
  // False means that the log is there but does not read; the caller passes its name on so the user
  // learns that it still holds what followed the cut.
  if (!*live) out.untrimmed_logs.emplace_back(kLiveTranscriptLog);
  // complete_cut has already done this once before the slower steps; this pass removes what was
  // written again in the meantime.
  remove_stale_after_cut(folder, meeting_audio_cut);
  return out;
}

// Removes files made from the audio or text before the cut. Failures are ignored, and a missing
// file is not one, so this can run at any point and again.
void remove_stale_after_cut(const fs::path& folder, bool meeting_audio_cut) {
  for (std::string_view name : kStaleAfterCut) {
    // When the meeting audio was itself cut, it is not stale, and removing it would lose audio
    // that no track holds any more.
    if (meeting_audio_cut && name == kMeetingAudioFile) continue;
    std::error_code ec;
    fs::remove(folder / name, ec);
  }
  std::error_code ec;
  fs::remove_all(folder / kStaleFolderAfterCut, ec);
}

}  // namespace tamsu::sessions
