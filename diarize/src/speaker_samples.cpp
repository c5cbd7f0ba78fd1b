/*
 * Cuts a short sample of one speaker's voice, with the words spoken in it, out of a recorded
 * session. The manifest and transcript are first turned into candidates, the cluster's voiced
 * windows, and the time spans of the other speakers. The windows are then split by their distance
 * from those spans and picked to fill a budget of milliseconds, with wider margins tried before
 * narrower ones. Candidates hold positions and the speech gate but no audio, so picked windows are
 * read from their files a second time. The interface functions return the result as WAV bytes or
 * as text.
 */
#include "tamsu/diarize/speaker_samples.hpp"

#include <algorithm>
#include <limits>

#include "session_reading.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_probe.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::diarize {
namespace {

using Kind = DiarizeError::Kind;
using voiceprints::saturating_add;

constexpr std::uint32_t kShortestWindowMs = 200;
constexpr std::uint32_t kShortestSpanOverlapMs = 200;
// A window is checked twice, by its length on the timeline and by the voice found in it: 300 ms
// that hold 150 ms of voice pass the first check and fail this one.
constexpr std::uint32_t kShortestVoicedMs = 200;
// Tried in this order, so the widest comes first; the last one stands when none fills the budget.
constexpr std::uint32_t kMargins[] = {2000, 1000, 400};
constexpr std::size_t kSamplesPerMs = 16;
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kTextAppendedUpTo = 199;
constexpr std::size_t kTextKept = 200;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …

// The pointer leads into the chunk and lives as long as it does. Null means the chunk has no file
// for the track, as when it lists no echo-cancelled copy.
const std::string* track_file(const records::ChunkManifest& chunk, records::TranscriptTrack track) {
  switch (track) {
    case records::TranscriptTrack::MicAec:
      return chunk.mic_aec_wav_relative ? &*chunk.mic_aec_wav_relative : nullptr;
    case records::TranscriptTrack::Mic:
      return &chunk.mic_wav_relative;
    case records::TranscriptTrack::System:
      return &chunk.system_wav_relative;
  }
  return nullptr;
}

// The recorded span the segment overlaps most, by 200 ms at least; the later
// of equal overlaps.
std::optional<TimeSpan> best_span_overlap(const std::vector<records::SampleWindow>& spans,
                                          TimeSpan segment) {
  std::optional<TimeSpan> best;
  std::uint32_t best_overlap = 0;
  for (const records::SampleWindow& span : spans) {
    const std::uint32_t from = std::max(span.start, segment.first);
    const std::uint32_t to = std::min(span.end, segment.second);
    const std::uint32_t overlap = to > from ? to - from : 0;
    // Being strict, the second test lets an equal overlap replace the earlier one. For a segment
    // 11000 to 13000 and spans 11000 to 11300 and 12700 to 13000, both overlap by 300 and the
    // result is 12700 to 13000.
    if (overlap < kShortestSpanOverlapMs || overlap < best_overlap) continue;
    best = TimeSpan{from, to};
    best_overlap = overlap;
  }
  return best;
}

std::uint32_t sum_of(const std::vector<voiceprints::BudgetPick>& picks) {
  std::uint64_t sum = 0;
  for (const auto& pick : picks) sum += pick.second;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The manifest and the best transcript as they stand in the folder.
std::expected<std::pair<records::SessionManifest, records::SessionTranscript>, DiarizeError>
read_session_view(const std::filesystem::path& folder) {
  auto manifest_bytes = sealfile::read_session_file(folder / sessions::kManifestFile);
  if (!manifest_bytes)
    return std::unexpected(DiarizeError::of(Kind::Io, manifest_bytes.error().display()));
  auto manifest = records::decode_session_manifest(detail::text_of(*manifest_bytes));
  if (!manifest) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, "parse manifest: " + manifest.error().to_string()));
  }
  // With no transcript path found, the default name is tried, so the read below reports a missing
  // file and the caller gets the no-transcript text.
  const std::filesystem::path transcript_path =
      sessions::session_transcript_path(folder).value_or(folder / sessions::kTranscriptFile);
  auto transcript_bytes = sealfile::read_session_file(transcript_path);
  if (!transcript_bytes && transcript_bytes.error().kind() == syncsafe::IoErrorKind::NotFound) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, std::string(sessions::kNoTranscriptYetText)));
  }
  if (!transcript_bytes) {
    return std::unexpected(DiarizeError::of(Kind::Io, transcript_bytes.error().display()));
  }
  auto transcript = records::deserialize_session_transcript(detail::text_of(*transcript_bytes));
  if (!transcript) {
    return std::unexpected(
        DiarizeError::of(Kind::Config, "parse transcript: " + transcript.error().to_string()));
  }
  return std::pair(std::move(*manifest), std::move(*transcript));
}

}  // namespace

std::expected<ClusterCandidates, DiarizeError> collect_sample_candidates(
    const std::filesystem::path& folder, std::uint32_t cluster) {
  auto read = read_session_view(folder);
  if (!read) return std::unexpected(std::move(read.error()));
  return collect_sample_candidates(folder, read->first, read->second, cluster);
}

std::expected<ClusterCandidates, DiarizeError> collect_sample_candidates(
    const std::filesystem::path& folder, const records::SessionManifest& manifest,
    const records::SessionTranscript& transcript, std::uint32_t cluster) {
  const auto offsets = recording::index_manifest_chunks(manifest);
  // Null and empty differ: null means the manifest has no entry for the cluster and its segments
  // are used whole, while an empty list lets no segment through.
  const std::vector<records::SampleWindow>* spans = nullptr;
  for (const records::ClusterSampleSpans& entry : manifest.cluster_sample_spans) {
    if (entry.cluster_id == cluster) {
      spans = &entry.windows;
      break;
    }
  }

  ClusterCandidates out;
  for (const records::ChunkTranscript& chunk : transcript.chunks) {
    const records::ChunkManifest* entry = detail::manifest_chunk(manifest, chunk.chunk_index);
    if (entry == nullptr) continue;
    auto found_offset = offsets.find(chunk.chunk_index);
    const std::uint32_t offset = found_offset == offsets.end() ? 0 : found_offset->second;
    for (const records::TrackTranscript& track : chunk.tracks) {
      const std::string* relative = track_file(*entry, track.track);
      if (relative == nullptr) continue;
      auto path = records::join_relative_path(folder, *relative);
      if (!path) continue;
      // Without the file, the track's segments give neither candidates nor other speech. The flag
      // lets speaker_sample_audio tell audio that is gone from a voice that was unclear.
      if (!detail::is_regular(*path)) {
        out.audio_gone =
            out.audio_gone || std::ranges::any_of(track.segments, [&](const records::Segment& s) {
              return s.speaker_id == cluster;
            });
        continue;
      }
      // Worked out at the first window that needs it and shared by the rest of the track, then
      // stored in each candidate so the second reading uses the same gate.
      std::optional<float> gate;
      for (const records::Segment& segment : track.segments) {
        if (!segment.speaker_id) continue;
        // Chunk time becomes session time: 1000 to 3000 in a chunk that starts at 10000 is 11000
        // to 13000. Sums past the range stop at its top, where wrapping would put late speech at
        // the start of the session.
        TimeSpan span{saturating_add(offset, segment.start_ms),
                      saturating_add(offset, segment.end_ms)};
        // Other speakers are noted before any narrowing or length check, so even their shortest
        // segments count against a window.
        if (*segment.speaker_id != cluster) {
          out.others.push_back(span);
          continue;
        }
        if (spans != nullptr) {
          auto narrowed = best_span_overlap(*spans, span);
          if (!narrowed) continue;
          span = *narrowed;
        }
        const std::uint32_t length = span.second > span.first ? span.second - span.first : 0;
        if (length < kShortestWindowMs) continue;
        const std::uint32_t file_start = span.first > offset ? span.first - offset : 0;
        if (!gate) gate = voiceprints::file_speech_gate(*path);
        auto audio = voiceprints::extract_voiced_audio(*path, file_start, length, *gate);
        if (!audio) continue;
        const auto voiced_ms = static_cast<std::uint32_t>(audio->samples.size() / kSamplesPerMs);
        if (voiced_ms < kShortestVoicedMs) continue;
        out.candidates.push_back({*path, std::string(common::trim_white_space(segment.text)),
                                  file_start, span.first, length, voiced_ms, audio->level, *gate});
      }
    }
  }
  return out;
}

Partition partition_isolated_candidates(std::span<const TimeSpan> spans,
                                        std::span<const TimeSpan> others, std::uint32_t margin_ms) {
  // Sorted by start, with the latest end of each prefix: a span conflicts
  // when, of the others starting before its reach ends, one ends after its
  // reach starts.
  std::vector<TimeSpan> sorted(others.begin(), others.end());
  std::sort(sorted.begin(), sorted.end());
  // A long span that starts early can outlast those that start later, so the end of the last one
  // before `hi` is not enough.
  std::vector<std::uint32_t> latest_end(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    latest_end[i] = i == 0 ? sorted[i].second : std::max(latest_end[i - 1], sorted[i].second);
  }
  Partition out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint32_t lo = spans[i].first > margin_ms ? spans[i].first - margin_ms : 0;
    const std::uint32_t hi = saturating_add(spans[i].second, margin_ms);
    // TimeSpan{hi, 0} sorts no later than any span starting at hi, so only those that start
    // strictly earlier are counted. For the window 8000 to 10000 and other speech 11500 to 13000,
    // a margin of 2000 gives hi 12000 and a conflict, while 1000 gives 11000 and none.
    const auto starting_before = static_cast<std::size_t>(
        std::lower_bound(sorted.begin(), sorted.end(), TimeSpan{hi, 0}) - sorted.begin());
    const bool conflicting = starting_before > 0 && latest_end[starting_before - 1] > lo;
    (conflicting ? out.conflicting : out.isolated).push_back(i);
  }
  return out;
}

// The facts keep the candidates' positions, so `indices` and the indices in the picks refer to
// both lists alike.
std::vector<voiceprints::BudgetPick> pick_budget_candidates(
    std::span<const SampleCandidate> candidates, std::span<const std::size_t> indices,
    std::uint32_t budget_ms) {
  std::vector<voiceprints::BudgetCandidate> facts;
  facts.reserve(candidates.size());
  for (const SampleCandidate& candidate : candidates)
    facts.emplace_back(candidate.level, candidate.voiced_ms);
  return voiceprints::pick_budget_windows_among(facts, indices, budget_ms);
}

namespace {

// The clearest windows of the cluster that fill the budget, and their
// audio and words.
SpeakerSample pick_sample_windows(const ClusterCandidates& collected, std::uint32_t cluster,
                                  std::uint32_t budget_ms, bool isolated_only) {
  const std::vector<SampleCandidate>& candidates = collected.candidates;
  std::vector<TimeSpan> spans;
  spans.reserve(candidates.size());
  for (const SampleCandidate& c : candidates) {
    spans.emplace_back(c.start_ms, saturating_add(c.start_ms, c.length_ms));
  }

  std::uint32_t margin = 0;
  Partition partition;
  std::vector<voiceprints::BudgetPick> picks;
  for (std::uint32_t m : kMargins) {
    margin = m;
    partition = partition_isolated_candidates(spans, collected.others, m);
    picks = pick_budget_candidates(candidates, partition.isolated, budget_ms);
    if (sum_of(picks) >= budget_ms) break;
  }
  // Too little is left here only after the last margin, so these are the windows within 400 ms of
  // other speech. They share no index with the isolated ones, and the check keeps the subtraction
  // from wrapping.
  if (!isolated_only && sum_of(picks) < budget_ms) {
    const auto more =
        pick_budget_candidates(candidates, partition.conflicting, budget_ms - sum_of(picks));
    picks.insert(picks.end(), more.begin(), more.end());
  }
  // Pairs sort by index first, which brings the windows back into the order they were collected
  // in, whichever was picked first.
  std::sort(picks.begin(), picks.end());
  TAMSU_INFO(voiceprints::kDiarizeLogTarget,
             "sample: cluster {} took {} window(s) at a {} ms isolation margin", cluster,
             picks.size(), margin);

  SpeakerSample sample;
  sample.audio_gone = collected.audio_gone;
  std::string text;
  for (const auto& [index, take_ms] : picks) {
    const SampleCandidate& c = candidates[index];
    auto voiced = voiceprints::extract_voiced_audio(c.path, c.file_start_ms, c.length_ms, c.gate);
    if (!voiced) continue;
    const std::size_t wanted = std::size_t{take_ms} * kSamplesPerMs;
    const std::size_t n = std::min(wanted, voiced->samples.size());
    sample.samples.insert(sample.samples.end(), voiced->samples.begin(),
                          voiced->samples.begin() + static_cast<std::ptrdiff_t>(n));
    // The audio is already added, so passing over the words here does not shorten the sample.
    if (c.text.empty() || common::utf8_length(text) > kTextAppendedUpTo) continue;
    if (!text.empty()) text += ' ';
    text += c.text;
    if (wanted < voiced->samples.size()) text += kCutMark;
  }
  // The cut mark can fall off here: 150 letters, a space and 100 more make 251 characters, and the
  // mark after them lies past the first 200.
  sample.text = std::string(common::utf8_prefix(text, kTextKept));
  return sample;
}

}  // namespace

std::expected<SpeakerSample, DiarizeError> pick_speaker_sample_windows(
    const std::filesystem::path& folder, std::uint32_t cluster, std::uint32_t budget_ms,
    bool isolated_only) {
  auto collected = collect_sample_candidates(folder, cluster);
  if (!collected) return std::unexpected(collected.error());
  return pick_sample_windows(*collected, cluster, budget_ms, isolated_only);
}

// Works from records the caller has already loaded, so changes to them need not be on disk; the
// audio is still read from the folder.
std::expected<SpeakerSample, DiarizeError> pick_speaker_sample_windows(
    const std::filesystem::path& folder, const records::SessionManifest& manifest,
    const records::SessionTranscript& transcript, std::uint32_t cluster, std::uint32_t budget_ms,
    bool isolated_only) {
  auto collected = collect_sample_candidates(folder, manifest, transcript, cluster);
  if (!collected) return std::unexpected(collected.error());
  return pick_sample_windows(*collected, cluster, budget_ms, isolated_only);
}

namespace {

std::expected<SpeakerSample, DiarizeError> interface_sample(const std::filesystem::path& folder,
                                                            std::string_view session_id,
                                                            std::uint32_t cluster) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(
        DiarizeError::of(DiarizeError::Kind::SessionNotFound, std::string(session_id)));
  }
  return pick_speaker_sample_windows(folder, cluster, kSpeakerSampleBudgetMs,
                                     /*isolated_only=*/true);
}

}  // namespace

std::vector<std::uint8_t> wav_file_bytes(std::span<const std::int16_t> samples) {
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36: 80000 samples are
  // 160000 data bytes, a RIFF size of 160036 and a file of 160044.
  const sealfile::WavHeaderBytes header =
      sealfile::wav_header_bytes({kSampleRate, 1, 16}, 36 + data, data);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + data);
  for (const std::int16_t sample : samples) {
    // WAV samples are little-endian. Going through the unsigned type keeps the bit pattern, so -2
    // becomes FFFE and is written as FE FF.
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8U));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, DiarizeError> speaker_sample_audio(
    const std::filesystem::path& folder, std::string_view session_id, std::uint32_t cluster) {
  auto sample = interface_sample(folder, session_id, cluster);
  if (!sample) return std::unexpected(std::move(sample.error()));
  if (sample->samples.empty()) {
    return std::unexpected(DiarizeError::of(DiarizeError::Kind::Config,
                                            sample->audio_gone
                                                ? std::string(kSpeakerAudioGone)
                                                : std::string("No clear audio for this voice.")));
  }
  return wav_file_bytes(sample->samples);
}

// A speaker without clear audio gives an empty text and no error, unlike speaker_sample_audio. The
// audio is cut all the same, since the picked windows decide which words are taken.
std::expected<std::string, DiarizeError> speaker_sample_text(const std::filesystem::path& folder,
                                                             std::string_view session_id,
                                                             std::uint32_t cluster) {
  auto sample = interface_sample(folder, session_id, cluster);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return std::move(sample->text);
}

}  // namespace tamsu::diarize
