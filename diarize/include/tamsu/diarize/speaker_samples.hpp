// Clean audio of one speaker of a finished session: every transcript
// segment diarization gave the cluster, as a window of its chunk's audio
// with the facts of its voiced part, and the spans where other speakers
// talk; then the clearest windows that fill a budget, preferring those far
// from every other speaker (2 s, relaxed to 1 s and 0.4 s while the budget
// cannot be filled). Recording a diarization, voiceprint matching,
// enrolment and the speaker samples the interface plays all draw on it.
//
//   auto sample = pick_speaker_sample_windows(folder, 1, 30000, /*isolated_only=*/true);
//   if (sample) embed(sample->samples);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/voiceprints/cluster_audio.hpp"

namespace tamsu::diarize {

// One speech window of a cluster.
struct SampleCandidate {
  std::filesystem::path path;
  std::string text;  // the segment's, trimmed
  std::uint32_t file_start_ms = 0;
  std::uint32_t start_ms = 0;  // on the session timeline
  std::uint32_t length_ms = 0;
  std::uint32_t voiced_ms = 0;
  float level = 0.0F;
  float gate = 0.0F;
};

// (start, end) on the session timeline.
using TimeSpan = std::pair<std::uint32_t, std::uint32_t>;

struct ClusterCandidates {
  std::vector<SampleCandidate> candidates;
  std::vector<TimeSpan> others;  // the other speakers' segments
  // Some of the cluster's segments lie in track files that are gone (the
  // raw audio cleared once meeting.opus holds the meeting).
  bool audio_gone = false;
};

// The cluster's segments of 200 ms or more that keep 200 ms of voice,
// narrowed to the recorded sample span they overlap most (by 200 ms at
// least) when the manifest keeps spans for the cluster. Io for a file that
// cannot be read, Config "parse manifest: {}" / "parse transcript: {}".
[[nodiscard]] std::expected<ClusterCandidates, DiarizeError> collect_sample_candidates(
    const std::filesystem::path& folder, std::uint32_t cluster);
// The same over a manifest and a transcript in memory (a diarization's,
// before it writes them); the audio is still read from the folder.
[[nodiscard]] std::expected<ClusterCandidates, DiarizeError> collect_sample_candidates(
    const std::filesystem::path& folder, const records::SessionManifest& manifest,
    const records::SessionTranscript& transcript, std::uint32_t cluster);

struct Partition {
  std::vector<std::size_t> isolated;     // positions into the spans, ascending
  std::vector<std::size_t> conflicting;  // the same
  bool operator==(const Partition&) const = default;
};

// A span is conflicting when another speaker's span starts before its end +
// margin and ends after its start − margin (bounds saturating).
Partition partition_isolated_candidates(std::span<const TimeSpan> spans,
                                        std::span<const TimeSpan> others, std::uint32_t margin_ms);

// The budget picks (pick_budget_windows) among the candidates at `indices`,
// each naming its candidate.
std::vector<voiceprints::BudgetPick> pick_budget_candidates(
    std::span<const SampleCandidate> candidates, std::span<const std::size_t> indices,
    std::uint32_t budget_ms);

struct SpeakerSample {
  std::vector<std::int16_t> samples;  // 16 kHz mono
  std::string text;                   // at most 200 characters
  bool audio_gone = false;            // as the candidates said
};

// Why a cluster has no sample when its recorded audio is no longer there.
inline constexpr std::string_view kSpeakerAudioGone =
    "This meeting's recorded audio is no longer on disk (it may have been cleared to save "
    "space), so this voice has no sample.";

// The voiced audio of the picked windows in session order, and their text
// ("…" after a window that was cut). Without `isolated_only` the budget is
// filled up from windows near other speakers.
[[nodiscard]] std::expected<SpeakerSample, DiarizeError> pick_speaker_sample_windows(
    const std::filesystem::path& folder, std::uint32_t cluster, std::uint32_t budget_ms,
    bool isolated_only);
[[nodiscard]] std::expected<SpeakerSample, DiarizeError> pick_speaker_sample_windows(
    const std::filesystem::path& folder, const records::SessionManifest& manifest,
    const records::SessionTranscript& transcript, std::uint32_t cluster, std::uint32_t budget_ms,
    bool isolated_only);

// What the interface plays and shows of a speaker: 5 s at most, from
// windows far from other speakers.
inline constexpr std::uint32_t kSpeakerSampleBudgetMs = 5000;

// The sample as a 16 kHz mono 16-bit WAV file in memory. Config "No clear
// audio for this voice." when the cluster has none (kSpeakerAudioGone when
// its track files are gone); SessionNotFound with
// the id when the folder is not a directory; Config
// sessions::kNoTranscriptYetText without a transcript; the reading's errors.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DiarizeError> speaker_sample_audio(
    const std::filesystem::path& folder, std::string_view session_id, std::uint32_t cluster);
// The words of those windows; empty when there are none.
[[nodiscard]] std::expected<std::string, DiarizeError> speaker_sample_text(
    const std::filesystem::path& folder, std::string_view session_id, std::uint32_t cluster);

// The canonical 44-byte header and the samples little-endian.
std::vector<std::uint8_t> wav_file_bytes(std::span<const std::int16_t> samples);

}  // namespace tamsu::diarize
