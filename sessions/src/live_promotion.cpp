/*
 * Decides whether the lines written while a recording ran can serve as its transcript, and later
 * decodes the stretches those lines leave out. measure_coverage turns the live transcript file and
 * the manifest into final lines, chunks and gaps on the session's timeline. Promotion refuses on
 * lost lines, too much uncovered time or too much bleed, and otherwise writes a transcript that
 * stays provisional while it has gaps. gap_patch_transcript then cuts the gaps at chunk starts,
 * decodes around the speech in them, adds what no segment there already covers and clears the
 * flag. It reads the transcript back from the folder, so one must have been written before it
 * runs.
 */
#include "tamsu/sessions/live_promotion.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/transcript/energy_gate.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "tamsu/xcorr/track_alignment.hpp"

namespace tamsu::sessions {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "tamsu::sessions::promotion";
// Used only for the bleed figure in the log, not for the decision to promote.
constexpr std::uint32_t kSpeakerBleedWindows = 12;
constexpr std::uint32_t kPadMs = 2000;
// Session audio is addressed at 16 samples per millisecond (16 kHz), so 3000 ms into a file is
// sample 48000.
constexpr std::uint32_t kSamplesPerMs = 16;
// Relative to full scale, so -60 dB is an amplitude of 0.001.
constexpr float kMicSpeechDbfs = -60.0F;
// A file directly in the session folder whose name starts with this is deleted when a patch
// begins, so nothing lasting may use the prefix.
constexpr std::string_view kScratchPrefix = ".gap-patch.";

using transcript::LiveLine;
using transcript::TranscriptGap;

// A wall clock set before 1970 gives 0 instead of a negative time.
std::int64_t clock_unix_seconds(const common::Clock& clock) {
  return std::max<std::int64_t>(0, common::unix_seconds(clock.wall_now()));
}

fs::path resolve(const fs::path& folder, const std::string& relative) {
  auto path = records::join_relative_path(folder, relative);
  // A path the join refuses reads as a missing file.
  return path ? *path : folder / ".refused";
}

// Line times, gaps and length_ms all count from the start of the session, not of a chunk; chunks
// are in order of start time.
struct Coverage {
  std::vector<LiveLine> finals;
  std::vector<ChunkAudioRef> chunks;
  std::vector<TranscriptGap> gaps;
  std::uint32_t length_ms = 0;
};

// Where the words of an interrupted recording's live transcription start to
// be missing on a track that had not made final what it heard: its last
// interim line after its last final one holds the words it had not
// committed yet, and they went with the process, however long the other
// track's final lines go on. No such track: no bound.
std::uint32_t lost_tail_start(const std::vector<records::LiveTranscriptLine>& lines) {
  std::uint32_t start = std::numeric_limits<std::uint32_t>::max();
  // The two tracks are judged apart, because a final line on one says nothing about words still
  // pending on the other.
  for (const records::Track track : {records::Track::Mic, records::Track::System}) {
    std::uint32_t final_end = 0;
    const records::LiveTranscriptLine* pending = nullptr;
    for (const records::LiveTranscriptLine& line : lines) {
      if (line.track != track) continue;
      if (line.final) {
        final_end = std::max(final_end, line.end_ms);
        // Order in the file decides here, not time: a final line settles the interim lines written
        // before it, and only an interim with no later final on its track stays pending.
        pending = nullptr;
      } else {
        pending = &line;
      }
    }
    // An interim that ends within the finals has lost nothing. With finals to 45000 and a pending
    // interim of 45000-52000 the bound is 45000; if the interim began at 44000 it would still be
    // 45000, since the finals hold what came before.
    if (pending && pending->end_ms > final_end)
      start = std::min(start, std::max(final_end, pending->start_ms));
  }
  return start;
}

std::optional<Coverage> measure_coverage(const fs::path& folder,
                                         const records::SessionManifest& manifest) {
  auto lines = records::read_live_transcript_file(folder / records::kLiveTranscriptFileName);
  if (!lines) return std::nullopt;
  Coverage coverage;
  for (const records::LiveTranscriptLine& line : *lines) {
    if (!line.final) continue;
    coverage.finals.push_back({line.text, line.words, line.start_ms, line.end_ms, line.track});
  }
  // Without a final line or a chunk there is nothing to promote or to patch, and both public
  // callers pass this refusal on.
  if (coverage.finals.empty() || manifest.chunks.empty()) return std::nullopt;
  coverage.chunks = chunk_audio_refs(manifest);
  // The cap is applied in 64 bits, before the value is narrowed to the 32-bit timeline below.
  const std::uint64_t audio_ms =
      std::min<std::uint64_t>(recording::total_timeline_ms(manifest), recording::kTimelineCapMs);
  std::uint32_t last_end = 0;
  std::vector<TranscriptGap> spans;
  for (const LiveLine& line : coverage.finals) {
    last_end = std::max(last_end, line.end_ms);
    spans.push_back({line.start_ms, line.end_ms});
  }
  // A final line can end later than the manifest's audio does; the longer of the two counts, so no
  // line lies outside the measured length.
  coverage.length_ms = std::max(static_cast<std::uint32_t>(audio_ms), last_end);
  coverage.gaps = transcript::find_transcript_gaps(std::move(spans), coverage.length_ms, kMinGapMs);
  // A recording that did not stop cleanly (the program ended, or its stop
  // failed) let its live transcription go without the lines it had not
  // written yet: what it heard past its last final line is missing whatever
  // its length, so that end is a gap too (where it is silent, the patch
  // decodes nothing of it).
  if (manifest.interrupted) {
    // The earlier of the two bounds wins. With finals to 57000 on one track and words lost from
    // 45000 on the other, the end starts at 45000, though the first track covers part of it.
    std::uint32_t tail = std::min(last_end, lost_tail_start(*lines));
    // The gaps already found in that end become part of it.
    while (!coverage.gaps.empty() && coverage.gaps.back().end_ms >= tail) {
      // With finals to 40 s of 60 s, the gap 40000-60000 has already been found; it is taken out
      // here and put back once below, so the same audio is not decoded twice. A gap that ends
      // exactly where the tail starts is joined as well.
      tail = std::min(tail, coverage.gaps.back().start_ms);
      coverage.gaps.pop_back();
    }
    // Finals that reach the end of the audio leave an empty tail, and then no gap is added even
    // though the recording was interrupted.
    if (tail < coverage.length_ms) coverage.gaps.push_back({tail, coverage.length_ms});
  }
  return coverage;
}

// These paths are joined to the folder because the audio is opened through them, while live_chunks
// keeps the manifest's relative ones, which end up in the written transcript.
std::vector<xcorr::ChunkAudioPair> audio_pairs(const fs::path& folder,
                                               const std::vector<ChunkAudioRef>& chunks) {
  std::vector<xcorr::ChunkAudioPair> pairs;
  for (const ChunkAudioRef& chunk : chunks) {
    xcorr::ChunkAudioPair pair;
    pair.mic_host_ns = chunk.mic_host_ns;
    pair.system_host_ns = chunk.system_host_ns;
    pair.mic_samples = chunk.mic_samples;
    pair.system_samples = chunk.system_samples;
    pair.mic_path = resolve(folder, chunk.mic_path);
    pair.system_path = resolve(folder, chunk.system_path);
    pair.chunk_index = chunk.chunk_index;
    pair.start_ms = chunk.start_ms;
    pair.mic_track =
        chunk.mic_is_raw ? records::TranscriptTrack::Mic : records::TranscriptTrack::MicAec;
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

std::vector<transcript::LiveChunk> live_chunks(const std::vector<ChunkAudioRef>& chunks) {
  std::vector<transcript::LiveChunk> out;
  for (const ChunkAudioRef& chunk : chunks) {
    out.push_back(
        {chunk.chunk_index, chunk.start_ms, chunk.mic_path, chunk.system_path,
         chunk.mic_is_raw ? records::TranscriptTrack::Mic : records::TranscriptTrack::MicAec});
  }
  return out;
}

// Only into a session that is still there: promotion and patching run long
// after the recording, and the session may have been deleted meanwhile.
std::expected<void, std::string> write_transcript(const fs::path& folder,
                                                  const records::SessionTranscript& transcript) {
  // Encoding comes first, so a transcript that cannot be encoded fails before a lock is taken. The
  // session lock is then taken before the mutation lock, and both are held until the write has
  // returned.
  auto encoded = records::serialize_session_transcript(transcript);
  if (!encoded) return std::unexpected(encoded.error().to_string());
  auto live = recording::lock_live_session(folder);
  if (!live) return std::unexpected(live.error().to_string());
  std::lock_guard mutation(recording::session_mutation_lock());
  auto written = sealfile::write_session_bytes(
      folder / kTranscriptFile, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
  if (!written) return std::unexpected(written.error().display());
  return {};
}

// --- gap patching ---

enum class GapTrack { Mic, System };

// One stretch of one file for the engine. from_ms and to_ms count from the start of the chunk's
// file, and to_ms is exclusive; run_decode_job subtracts them unsigned, so from_ms must not be the
// larger.
struct DecodeJob {
  fs::path path;
  std::uint32_t chunk_index = 0;
  std::uint32_t from_ms = 0;
  std::uint32_t to_ms = 0;
  GapTrack track = GapTrack::Mic;
};

// Segments here are already in chunk time, as the transcript's own segments are, so merging shifts
// nothing.
struct GapPatch {
  std::vector<records::Segment> segments;
  std::uint32_t chunk_index = 0;
  GapTrack track = GapTrack::Mic;
};

// Kept apart from the string, which is an error: a job that found no words must not count towards
// the case where all jobs failed. The monostate is the value of a slot before its job has run.
struct NothingRecovered {};
using JobOutcome = std::variant<std::monostate, NothingRecovered, std::string, GapPatch>;

double seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

// Sums for one track, read only by the log line; 64 bits wide because they add up over all slices.
struct Totals {
  std::uint64_t gap_ms = 0;
  std::uint64_t speech_ms = 0;
  std::uint64_t decode_ms = 0;
};

// The stretches of a slice worth decoding: its seconds with speech, each
// widened by 2 s, merged where they meet. The whole slice when the file
// could not be read.
std::vector<std::pair<std::uint32_t, std::uint32_t>> speech_intervals(
    const std::optional<std::vector<bool>>& map, std::uint32_t from, std::uint32_t to,
    Totals& totals) {
  // A missing map differs from a map without a single active second: the latter yields no
  // interval, so silence is never sent to the engine.
  if (!map) return {{from, to}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> speech;
  for (std::size_t k = 0; k < map->size(); ++k) {
    if (!(*map)[k]) continue;
    // Entry k stands for the second from k * 1000 ms on, multiplied in 64 bits so that a large
    // index cannot wrap.
    const std::uint64_t second = static_cast<std::uint64_t>(k) * 1000;
    const auto start = static_cast<std::uint32_t>(std::max<std::uint64_t>(from, second));
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(to, second + 1000));
    // Drops seconds outside the slice. For a slice from 12000, second 5 gives start 12000 and end
    // 6000.
    if (start >= end) continue;
    // Active seconds that follow each other become one stretch: seconds 15 and 16 give
    // 15000-17000.
    if (!speech.empty() && speech.back().second == start) {
      speech.back().second = end;
    } else {
      speech.emplace_back(start, end);
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> padded;
  for (const auto& [start, end] : speech) {
    totals.speech_ms += end - start;
    // The test before subtracting keeps an unsigned start below 2000 from wrapping. The widened
    // stretch is then held inside the slice: 15000-17000 becomes 13000-19000, but in a slice that
    // starts at 14000 it becomes 14000-19000.
    const std::uint32_t lo = std::max(start > kPadMs ? start - kPadMs : 0, from);
    const std::uint32_t hi = std::min(transcript::add_ms_saturating(end, kPadMs), to);
    // Speech in seconds 5 and 8 widens to 3000-8000 and 6000-11000, which become one stretch of
    // 3000-11000. Decoded apart, the audio from 6000 to 8000 would be heard twice.
    if (!padded.empty() && lo <= padded.back().second) {
      padded.back().second = std::max(padded.back().second, hi);
    } else {
      padded.emplace_back(lo, hi);
    }
  }
  return padded;
}

JobOutcome run_decode_job(const DecodeJob& job, const providers_local::BatchEngine& engine) {
  std::vector<float> samples;
  // Reads just the stretch: 3000-8000 ms is 80000 samples from sample 48000 on.
  auto read = audio::read_session_wav_samples(
      job.path, static_cast<std::uint64_t>(job.from_ms) * kSamplesPerMs,
      static_cast<std::uint64_t>(job.to_ms - job.from_ms) * kSamplesPerMs, samples);
  if (!read) {
    TAMSU_WARN(kTarget, "gap-patch read {} failed: {}", job.path.string(), read.error().display());
    // An unreadable file is logged and counts as nothing heard, not as a failed job; only the
    // engine's own failures become error strings.
    return NothingRecovered{};
  }
  if (samples.empty()) return NothingRecovered{};
  auto segments = engine.transcribe(samples, std::nullopt);
  if (!segments) return fmt::format("gap-patch decode: {}", segments.error().display());
  GapPatch patch{{}, job.chunk_index, job.track};
  for (records::Segment& segment : *segments) {
    if (common::trim_white_space(segment.text).empty()) continue;
    // Chunk time, inside the stretch that was decoded: never into the
    // neighbouring audio that the live transcript already covers.
    const auto place = [&](std::uint32_t ms) {
      // The engine's times count from the first sample it was given. In a job of 3000-8000, a word
      // at 4000-6000 is moved to 7000-9000 and then cut to 7000-8000.
      return std::clamp(transcript::add_ms_saturating(ms, job.from_ms), job.from_ms, job.to_ms);
    };
    for (records::Word& word : segment.words) {
      word.start_ms = place(word.start_ms);
      word.end_ms = place(word.end_ms);
    }
    transcript::clamp_segment_bounds(segment, place(segment.start_ms), place(segment.end_ms));
    patch.segments.push_back(std::move(segment));
  }
  // Lines of white space alone were skipped above, so a result made up of them ends here too.
  if (patch.segments.empty()) return NothingRecovered{};
  return patch;
}

// Ends are exclusive: segments of 5000-6000 and 6000-7000 touch but do not overlap.
bool segments_overlap(const records::Segment& a, const records::Segment& b) {
  return a.start_ms < b.end_ms && b.start_ms < a.end_ms;
}

// What of a recovered segment no segment already there holds: its words
// before the first one it overlaps and those after the last. A stretch
// decoded from the end of a line on goes on past it as often as not (a
// recording killed while both recognizers held words not yet final), and
// the words after the line are no one's but this segment's. Without words
// there is nothing to tell its new part by.
std::vector<records::Segment> uncovered_parts(const records::Segment& segment,
                                              const std::vector<records::Segment>& existing) {
  // Doubles as the sign that something overlaps: it stays empty until the first hit, and then
  // holds the earliest start among the segments hit, as last_end holds their latest end.
  std::optional<std::uint32_t> first_start;
  std::uint32_t last_end = 0;
  for (const records::Segment& other : existing) {
    if (!segments_overlap(segment, other)) continue;
    first_start = std::min(first_start.value_or(other.start_ms), other.start_ms);
    last_end = std::max(last_end, other.end_ms);
  }
  // Nothing in the way, so the segment is taken whole, with or without words.
  if (!first_start) return {segment};
  if (segment.words.empty()) return {};
  const auto any_word = [&](auto&& test) {
    return std::any_of(segment.words.begin(), segment.words.end(), test);
  };
  std::vector<records::Segment> parts;
  // Words are sorted by their start. Over lines at 6000-7000 and 9000-10000, a segment of
  // 5000-11000 can give a head of words starting before 6000 and a tail of words starting at 10000
  // or later; words between the two lines are not taken.
  if (any_word([&](const records::Word& w) { return w.start_ms < *first_start; })) {
    records::Segment head = segment;
    if (transcript::truncate_segment_at(head, *first_start)) parts.push_back(std::move(head));
  }
  if (any_word([&](const records::Word& w) { return w.start_ms >= last_end; })) {
    records::Segment tail = segment;
    // A cut is needed only if words lie on both sides of last_end. For a line that ends at 14000
    // and the words "today" at 12000 and "let us begin" from 14500 on, the tail loses "today".
    // When all words come after the line, only the segment's start has to move.
    if (any_word([&](const records::Word& w) { return w.start_ms < last_end; })) {
      if (transcript::tail_segment_at(tail, last_end)) parts.push_back(std::move(tail));
    } else {
      transcript::clamp_segment_bounds(tail, std::max(tail.start_ms, last_end), tail.end_ms);
      parts.push_back(std::move(tail));
    }
  }
  // A last check after cutting: what is returned from here has words and overlaps none of the
  // segments already there.
  std::erase_if(parts, [&](const records::Segment& part) {
    return part.words.empty() ||
           std::any_of(existing.begin(), existing.end(),
                       [&](const auto& other) { return segments_overlap(part, other); });
  });
  return parts;
}

void merge_gap_patches(records::SessionTranscript& transcript,
                       const std::vector<GapPatch>& patches) {
  for (const GapPatch& patch : patches) {
    auto chunk = std::find_if(transcript.chunks.begin(), transcript.chunks.end(),
                              [&](const auto& c) { return c.chunk_index == patch.chunk_index; });
    // A patch has nowhere to go if the transcript lacks its chunk or its track; it is dropped and
    // no new entry is made for it.
    if (chunk == transcript.chunks.end()) continue;
    auto track = std::find_if(chunk->tracks.begin(), chunk->tracks.end(), [&](const auto& t) {
      // Only system or not system is compared, so a microphone patch finds its track whether that
      // is marked as raw or as echo-cancelled.
      return (t.track == records::TranscriptTrack::System) == (patch.track == GapTrack::System);
    });
    if (track == chunk->tracks.end()) continue;
    for (const records::Segment& segment : patch.segments) {
      // The parts are copies made before the list grows, so adding to it does not disturb the
      // loop. The list is read afresh for each segment, so a later one is also checked against
      // those just added.
      for (records::Segment& part : uncovered_parts(segment, track->segments)) {
        track->segments.push_back(std::move(part));
      }
    }
    // Added parts stand at the end until this sort; being stable, it leaves an older segment
    // before a recovered one with the same start.
    std::stable_sort(track->segments.begin(), track->segments.end(),
                     [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  }
}

// The microphone file a gap is decoded from: the echo-cancelled one, or
// the raw recording when the manifest names the former but the disk does
// not hold it (as the full pass does), so the gap is still heard.
fs::path mic_file(const fs::path& folder, const ChunkAudioRef& chunk) {
  const fs::path named = resolve(folder, chunk.mic_path);
  if (chunk.mic_is_raw || chunk.mic_raw_path.empty()) return named;
  // With an error code the status query does not throw, and a file that cannot be examined counts
  // as missing.
  std::error_code ec;
  if (fs::is_regular_file(fs::status(named, ec))) return named;
  TAMSU_WARN(kTarget, "gap-patch chunk {}: mic_aec missing; falling back to raw mic.wav",
             chunk.chunk_index);
  return resolve(folder, chunk.mic_raw_path);
}

// Looks only at the top level of the folder and ignores failures: a leftover that cannot be
// removed does not stop the patch.
void remove_scratch_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(kScratchPrefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

// Flattens the manifest into chunks sorted by their start on the timeline. split_gaps_by_chunk
// relies on that order, since it takes the next chunk's start as the end of the one before. A
// chunk whose index has no offset starts at 0.
std::vector<ChunkAudioRef> chunk_audio_refs(const records::SessionManifest& manifest) {
  const auto offsets = recording::index_manifest_chunks(manifest);
  std::vector<ChunkAudioRef> refs;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    ChunkAudioRef ref;
    ref.chunk_index = chunk.index;
    const auto found = offsets.find(chunk.index);
    ref.start_ms = found == offsets.end() ? 0 : found->second;
    ref.mic_is_raw = !chunk.mic_aec_wav_relative.has_value();
    ref.mic_path = chunk.mic_aec_wav_relative.value_or(chunk.mic_wav_relative);
    ref.mic_raw_path = chunk.mic_wav_relative;
    ref.system_path = chunk.system_wav_relative;
    ref.mic_host_ns = chunk.mic_host_ns;
    ref.system_host_ns = chunk.system_host_ns;
    ref.mic_samples = chunk.mic_samples;
    ref.system_samples = chunk.system_samples;
    refs.push_back(std::move(ref));
  }
  std::stable_sort(refs.begin(), refs.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  return refs;
}

// Measures the same gaps as promotion, but checks no quality and writes nothing. An empty gap list
// means the lines cover the session; no value means there were no usable lines.
std::optional<PromotedLive> live_transcript_gaps(const fs::path& folder,
                                                 const records::SessionManifest& manifest) {
  auto coverage = measure_coverage(folder, manifest);
  if (!coverage) return std::nullopt;
  return PromotedLive{std::move(coverage->gaps), std::move(coverage->chunks)};
}

// The checks run in order and the first that fails gives no value: coverage, lost lines, share of
// uncovered time, bleed, then the write itself. A result with gaps is meant for
// gap_patch_transcript, which takes the gaps and chunks as returned here.
std::optional<PromotedLive> try_promote_live_transcript(const fs::path& folder,
                                                        const records::SessionManifest& manifest,
                                                        std::string_view session_id,
                                                        const PromotionContext& context) {
  auto coverage = measure_coverage(folder, manifest);
  if (!coverage) return std::nullopt;
  const std::size_t finals = coverage->finals.size();
  // One lost line is enough to refuse: the gaps show only where no line is, not which lines were
  // never written.
  if (context.live_write_failures > 0) {
    TAMSU_INFO(kTarget,
               "finalize: live transcript of {} lost {} line(s) while recording \u2014 local "
               "full-pass transcription",
               session_id, context.live_write_failures);
    return std::nullopt;
  }
  std::uint64_t uncovered = 0;
  for (const TranscriptGap& gap : coverage->gaps) uncovered += gap.end_ms - gap.start_ms;
  // Refuses from half of the length on: finals over 0-20 s of 60 s leave 40000 ms, and 80000 >=
  // 60000. Without the test for gaps, a length of 0 would be refused as well, because 0 >= 0.
  if (!coverage->gaps.empty() && 2 * uncovered >= coverage->length_ms) {
    TAMSU_INFO(kTarget,
               "finalize: live transcript too incomplete for {} ({} final segs, {} gap(s) "
               "totalling {}ms of {}ms) \u2014 local full-pass transcription",
               session_id, finals, coverage->gaps.size(), uncovered, coverage->length_ms);
    return std::nullopt;
  }
  const float bleed_rate = transcript::measure_promote_quality(coverage->finals);
  // The figures in this block go to the log alone, so they are not worked out when the level is
  // off. The decision below rests on bleed_rate, which is taken from the lines' text.
  if (::tamsu::log::enabled(::tamsu::log::Level::Info, kTarget)) {
    const auto pairs = audio_pairs(folder, coverage->chunks);
    TAMSU_INFO(kTarget,
               "finalize: promote quality for {}: bleed_rate={:.2f} bleed_coverage={:.2f} "
               "pooled_dup_rate={:.2f}",
               session_id, bleed_rate, xcorr::measure_speaker_bleed(pairs, kSpeakerBleedWindows),
               transcript::measure_pooled_dup_rate(coverage->finals));
  }
  // The limit itself already refuses.
  if (bleed_rate >= kMaxBleedRate) {
    TAMSU_INFO(kTarget,
               "finalize: live transcript bled for {} ({:.0f}% of mic finals duplicate nearby "
               "system text) \u2014 local full-pass transcription",
               session_id, bleed_rate * 100.0F);
    return std::nullopt;
  }
  // The callback holds this cache by reference, so the cache has to live until the transcript is
  // built.
  xcorr::ChunkAudioCache cache(audio_pairs(folder, coverage->chunks));
  const transcript::EchoDirection echo = [&cache](const LiveLine& mic, const LiveLine& system) {
    return cache.detect_echo_direction({mic.start_ms, mic.end_ms},
                                       {system.start_ms, system.end_ms});
  };
  records::SessionTranscript built = transcript::build_transcript_from_live(
      coverage->finals, live_chunks(coverage->chunks), std::string(session_id), "live",
      clock_unix_seconds(context.clock), echo);
  // Until its gaps are patched the transcript is not the final one.
  built.provisional = !coverage->gaps.empty();
  // A failed write is reported like a refusal, so the caller never gets gaps for a transcript that
  // was not stored.
  if (auto written = write_transcript(folder, built); !written) {
    TAMSU_WARN(kTarget, "finalize: promote write failed for {}: {}", session_id, written.error());
    return std::nullopt;
  }
  TAMSU_INFO(kTarget,
             "finalize: promoted live transcript for {} ({} final segs, {} gap(s) to patch) "
             "\u2014 skipped full-pass transcription",
             session_id, finals, coverage->gaps.size());
  // The moves come last because the log line above still reads the number of gaps.
  return PromotedLive{std::move(coverage->gaps), std::move(coverage->chunks)};
}

// Turns session time into chunk time. With chunks at 0 and 300000, the gap 290000-310000 becomes
// 290000-300000 in the first and 0-10000 in the second. The chunks must be sorted by start.
std::vector<GapSlice> split_gaps_by_chunk(const std::vector<TranscriptGap>& gaps,
                                          const std::vector<ChunkAudioRef>& chunks) {
  std::vector<GapSlice> slices;
  for (const TranscriptGap& gap : gaps) {
    if (gap.start_ms >= gap.end_ms) continue;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::uint32_t c_start = chunks[i].start_ms;
      const std::uint32_t from = std::max(gap.start_ms, c_start);
      std::uint32_t to = gap.end_ms;
      // The last chunk has no successor and takes the gap to its end, even past the chunk's own
      // audio.
      if (i + 1 < chunks.size()) to = std::min(to, chunks[i + 1].start_ms);
      // from is never below c_start, so neither subtraction can wrap; a chunk the gap does not
      // touch gives from >= to and adds nothing.
      if (from < to) slices.push_back({chunks[i].chunk_index, from - c_start, to - c_start});
    }
  }
  return slices;
}

// Returns by how many segments the transcript grew. It fails if the transcript cannot be read or
// written, or if every decode job failed; in that last case the stored transcript stays as it was,
// provisional flag included.
std::expected<std::size_t, std::string> gap_patch_transcript(
    const fs::path& folder, const providers_local::BatchEngine& engine,
    const std::vector<TranscriptGap>& gaps, const std::vector<ChunkAudioRef>& chunks) {
  auto bytes = sealfile::read_session_file(folder / kTranscriptFile);
  if (!bytes) return std::unexpected(bytes.error().display());
  auto decoded = records::deserialize_session_transcript(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return std::unexpected(decoded.error().to_string());
  records::SessionTranscript transcript = std::move(*decoded);
  // Done only after the transcript has been read, so a folder without a readable one is left
  // untouched.
  remove_scratch_files(folder);

  const std::vector<GapSlice> slices = split_gaps_by_chunk(gaps, chunks);
  if (slices.empty()) {
    // Without gaps only the flag may need to change, and a transcript that is already final is not
    // written again.
    if (!transcript.provisional) return 0;
    transcript.provisional = false;
    if (auto written = write_transcript(folder, transcript); !written)
      return std::unexpected(written.error());
    return 0;
  }

  // Several gaps can fall into one file, so its activity is worked out once. A file that could not
  // be read is remembered too, as an empty optional, and is not tried again.
  std::map<fs::path, std::optional<std::vector<bool>>> speech_maps;
  std::vector<DecodeJob> jobs;
  // Index 0 is the microphone, index 1 the system track.
  Totals totals[2];
  for (const GapSlice& slice : slices) {
    auto chunk = std::find_if(chunks.begin(), chunks.end(),
                              [&](const auto& c) { return c.chunk_index == slice.chunk_index; });
    if (chunk == chunks.end()) continue;
    for (GapTrack track : {GapTrack::System, GapTrack::Mic}) {
      const bool system = track == GapTrack::System;
      const fs::path path = system ? resolve(folder, chunk->system_path) : mic_file(folder, *chunk);
      auto cached = speech_maps.find(path);
      if (cached == speech_maps.end()) {
        std::optional<std::vector<bool>> map;
        if (auto audio = audio::read_wav_samples(path))
          map = transcript::window_activity_mask(*audio, system, kMicSpeechDbfs);
        cached = speech_maps.emplace(path, std::move(map)).first;
      }
      Totals& total = totals[system ? 1 : 0];
      total.gap_ms += slice.to_ms - slice.from_ms;
      for (const auto& [from, to] :
           speech_intervals(cached->second, slice.from_ms, slice.to_ms, total)) {
        total.decode_ms += to - from;
        jobs.push_back({path, slice.chunk_index, from, to, track});
      }
    }
  }
  TAMSU_INFO(kTarget,
             "gap-patch: gap audio mic {:.0f} s / system {:.0f} s; with energy {:.0f} / {:.0f} s; "
             "decoding {:.0f} / {:.0f} s in {} slice(s)",
             seconds(totals[0].gap_ms), seconds(totals[1].gap_ms), seconds(totals[0].speech_ms),
             seconds(totals[1].speech_ms), seconds(totals[0].decode_ms),
             seconds(totals[1].decode_ms), jobs.size());

  // Longest first, so the pool ends together.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions, not the jobs themselves, so outcomes can still be stored by job number.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return jobs[a].to_ms - jobs[a].from_ms > jobs[b].to_ms - jobs[b].from_ms;
  });
  std::vector<JobOutcome> outcomes(jobs.size());
  std::mutex outcomes_mutex;
  // Each fetch_add hands out one position, so no two workers take the same job; a worker stops at
  // the first position past the end.
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (std::size_t p = next.fetch_add(1); p < order.size(); p = next.fetch_add(1)) {
      JobOutcome outcome;
      // A fault of the engine ends this job, never the worker thread.
      try {
        outcome = run_decode_job(jobs[order[p]], engine);
      } catch (const std::exception& fault) {
        outcome = fmt::format("gap-patch decode: {}", fault.what());
      } catch (...) {
        outcome = std::string("gap-patch decode: unknown fault");
      }
      // Held only to store the result; decoding runs outside it, otherwise the workers would wait
      // for each other.
      std::lock_guard lock(outcomes_mutex);
      // Stored under the job's own number, so patches are merged in the same order whichever
      // worker finishes first.
      outcomes[order[p]] = std::move(outcome);
    }
  };
  const std::size_t parallel = engine.max_parallel_tracks();
  // At least one and never more than there are jobs: 4 allowed and 2 jobs give 2 workers. Gaps
  // that are silent throughout give no job, and the single pass then ends at once.
  const std::size_t workers =
      parallel == 0 ? 1 : std::min(parallel, std::max<std::size_t>(jobs.size(), 1));
  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back([&work, w] {
          runtime::set_current_thread_name(fmt::format("tamsu-gap-patch-{}", w));
          runtime::enter_background_priority();
          work();
        });
      } catch (const std::system_error& e) {
        // The workers already started take every job; with none, this thread does.
        TAMSU_WARN(kTarget, "gap-patch: start a worker: {}", e.what());
        break;
      }
    }
    if (threads.empty()) work();
    // The workers use this function's locals by reference, so all of them must have ended before
    // the outcomes are read.
    for (std::thread& thread : threads) thread.join();
  }

  std::vector<GapPatch> patches;
  std::optional<std::string> first_error;
  std::size_t errors = 0;
  std::size_t recovered = 0;
  for (JobOutcome& outcome : outcomes) {
    if (auto* error = std::get_if<std::string>(&outcome)) {
      TAMSU_WARN(kTarget, "gap-patch: slice skipped: {}", *error);
      if (!first_error) first_error = *error;
      ++errors;
    } else if (auto* patch = std::get_if<GapPatch>(&outcome)) {
      patches.push_back(std::move(*patch));
    }
  }
  // The test for jobs matters: with none, errors and size are both 0 and first_error is empty. If
  // at least one job did not fail, the rest is merged and the failures stay in the log.
  if (!jobs.empty() && errors == jobs.size()) return std::unexpected(*first_error);
  const auto count_segments = [](const records::SessionTranscript& t) {
    std::size_t n = 0;
    for (const auto& chunk : t.chunks)
      for (const auto& track : chunk.tracks) n += track.segments.size();
    return n;
  };
  // Counted around the merge because a recovered segment may be dropped, or split into two parts
  // that count as two.
  const std::size_t before = count_segments(transcript);
  merge_gap_patches(transcript, patches);
  recovered = count_segments(transcript) - before;
  transcript.provisional = false;
  if (auto written = write_transcript(folder, transcript); !written)
    return std::unexpected(written.error());
  return recovered;
}

}  // namespace tamsu::sessions
