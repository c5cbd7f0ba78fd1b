// How many speakers a diarization looks for on its primary side, and where
// that number came from: a count the user typed, the enrolled voices heard
// in the recording, the session's expected speakers, its attendees, or an
// estimate from the windows' voices. Also the merge floor clustering may not
// merge below, and how many transcript segments a run considers.
//
//   auto hits = window_voiceprint_hits(windows, voiceprint_vector_lists(vectors), threshold);
//   auto [present, share] = voiceprint_presence(hits);
//   auto decision = decide_speaker_count({.typed = typed, .voices_present = present, ...});
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tamsu/records/transcript.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints {

// The segments a run over these tracks considers: the microphone side (mic,
// mic_aec), the system side, or both; with no track chosen, a single local
// speaker's session counts the system side, or the microphone when the
// system side is silent.
std::uint32_t segments_in_scope(std::span<const records::ChunkTranscript> chunks,
                                std::optional<DiarizeTrack> track, bool single_local_speaker);

// The vectors of the current encoder model of each voiceprint that has any,
// in the vault's order; positions below refer to this list.
std::vector<std::vector<VoiceVector>> voiceprint_vector_lists(
    std::span<const records::Voiceprint> voiceprints);

// One window with an embedding: its length and the position of the
// voiceprint it matches best, if any reaches the threshold.
struct WindowHit {
  std::uint32_t length_ms = 0;
  std::optional<std::size_t> voiceprint;
  bool operator==(const WindowHit&) const = default;
};

// Each voiceprint's score is its best vector's dot product with the window
// (0 for a vector of another length, the lowest float for none); the first
// at or above the threshold wins, and later ones at or above the best so
// far replace it.
std::optional<std::size_t> best_voiceprint_for_window(
    std::span<const float> embedding, std::span<const std::vector<VoiceVector>> lists,
    float threshold);
std::vector<WindowHit> window_voiceprint_hits(std::span<const TurnWindow> windows,
                                              std::span<const std::vector<VoiceVector>> lists,
                                              float threshold);

struct VoicePresence {
  std::uint32_t voices = 0;  // voiceprints winning 3 windows and 10 s
  float share = 0.0F;        // of the hits' speech, won by those
  bool operator==(const VoicePresence&) const = default;
};
VoicePresence voiceprint_presence(std::span<const WindowHit> hits);

// The count clustering estimates from the windows: over the embedded
// windows of at least 1 s when there are 8 or more, else over all embedded
// windows.
std::uint64_t estimate_count_from_long_windows(std::span<const TurnWindow> windows);

struct CountInputs {
  std::optional<std::uint32_t> typed{};
  std::optional<std::uint32_t> expected{};
  std::optional<std::uint32_t> attendees{};  // none for 0
  VoicePresence presence{};
  std::span<const TurnWindow> windows{};  // the primary side's, for the estimate
};

struct CountDecision {
  std::uint64_t count = 1;
  DiarizeCountSource source = DiarizeCountSource::Auto;
  // Written to the manifest: the typed or expected count, else none.
  std::optional<std::uint64_t> requested{};
  // Clustering merges no further: the count when it was typed, heard or
  // expected, else the voices heard (at least 1).
  std::uint64_t merge_floor = 1;
  bool operator==(const CountDecision&) const = default;
};

// The first that applies: typed; the voices heard when they cover 80 % of
// the speech; expected (at least the voices heard); attendees (the same);
// the estimate (the same, at least 1).
CountDecision decide_speaker_count(const CountInputs& inputs);

}  // namespace tamsu::voiceprints
