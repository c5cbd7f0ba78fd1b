/*
 * Decides how many speakers to look for and how far clusters may later be merged. Window
 * embeddings are matched against enrolled voiceprints, the matches are added up into the voices
 * present and their share of the speech, and that presence is weighed against typed, expected and
 * attendee counts. An estimate from the embeddings is used when none of these applies. Segment
 * counting for a chosen track is separate from that path.
 */
#include "tamsu/voiceprints/speaker_count.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "tamsu/voiceprints/clustering.hpp"
#include "tamsu/voiceprints/samples.hpp"

namespace tamsu::voiceprints {
namespace {

// Share of the embedded speech that the present voices must cover before their number is taken as
// the count.
constexpr float kVoiceprintShare = 0.8F;
constexpr std::uint32_t kPresentWindows = 3;
constexpr std::uint64_t kPresentSpeechMs = 10000;
constexpr std::uint32_t kLongWindowMs = 1000;
constexpr std::size_t kLongWindowsNeeded = 8;

// Every track other than System counts as microphone, the MicAec track included.
bool is_mic(records::TranscriptTrack track) { return track != records::TranscriptTrack::System; }

}  // namespace

std::uint32_t segments_in_scope(std::span<const records::ChunkTranscript> chunks,
                                std::optional<DiarizeTrack> track, bool single_local_speaker) {
  std::uint32_t mic = 0;
  std::uint32_t system = 0;
  for (const records::ChunkTranscript& chunk : chunks) {
    for (const records::TrackTranscript& t : chunk.tracks) {
      std::uint32_t& count = is_mic(t.track) ? mic : system;
      // Adds no more than the room left below the 32-bit maximum, so the count stops there instead
      // of wrapping.
      count += static_cast<std::uint32_t>(std::min<std::size_t>(
          t.segments.size(), std::numeric_limits<std::uint32_t>::max() - count));
    }
  }
  // Compares before adding, because the sum itself could wrap.
  const std::uint32_t both = mic > std::numeric_limits<std::uint32_t>::max() - system
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : mic + system;
  if (!track) {
    // With one local speaker only the system side matters, unless it is empty: 9 mic and 3 system
    // segments give 3, but 12 mic and none give 12.
    if (!single_local_speaker) return both;
    return system > 0 ? system : mic;
  }
  switch (*track) {
    case DiarizeTrack::Others:
      return system;
    case DiarizeTrack::Mic:
      return mic;
    case DiarizeTrack::Both:
      return both;
  }
  return both;
}

std::vector<std::vector<VoiceVector>> voiceprint_vector_lists(
    std::span<const records::Voiceprint> voiceprints) {
  std::vector<std::vector<VoiceVector>> lists;
  for (const records::Voiceprint& voiceprint : voiceprints) {
    std::vector<VoiceVector> vectors = voiceprint_model_vectors(voiceprint.samples);
    // Voiceprints without vectors are left out, so an index into the result need not match the
    // index in the input.
    if (!vectors.empty()) lists.push_back(std::move(vectors));
  }
  return lists;
}

std::optional<std::size_t> best_voiceprint_for_window(
    std::span<const float> embedding, std::span<const std::vector<VoiceVector>> lists,
    float threshold) {
  std::optional<std::size_t> best;
  float best_score = 0.0F;
  for (std::size_t v = 0; v < lists.size(); ++v) {
    // A voiceprint scores as its best vector does. An empty list keeps this lowest value and fails
    // any ordinary threshold.
    float score = std::numeric_limits<float>::lowest();
    for (const VoiceVector& vector : lists[v])
      score = std::max(score, similarity(embedding, vector));
    if (!(score >= threshold)) continue;
    // On equal scores the later voiceprint wins, hence >= and not >.
    if (!best || score >= best_score) {
      best = v;
      best_score = score;
    }
  }
  return best;
}

std::vector<WindowHit> window_voiceprint_hits(std::span<const TurnWindow> windows,
                                              std::span<const std::vector<VoiceVector>> lists,
                                              float threshold) {
  std::vector<WindowHit> hits;
  for (const TurnWindow& window : windows) {
    // Windows without an embedding give no hit, so positions in hits can differ from those in
    // windows.
    if (!window.embedding) continue;
    // An end before the start counts as length 0, which keeps the unsigned difference from
    // wrapping.
    const std::uint32_t length =
        window.end_ms > window.start_ms ? window.end_ms - window.start_ms : 0;
    hits.push_back({length, best_voiceprint_for_window(*window.embedding, lists, threshold)});
  }
  return hits;
}

VoicePresence voiceprint_presence(std::span<const WindowHit> hits) {
  std::uint64_t total = 0;
  std::map<std::size_t, std::pair<std::uint32_t, std::uint64_t>> won;  // windows, ms
  for (const WindowHit& hit : hits) {
    // Counted before the check for a match, so speech that nobody enrolled won lowers the share.
    total += hit.length_ms;
    if (!hit.voiceprint) continue;
    auto& [windows, ms] = won[*hit.voiceprint];
    ++windows;
    ms += hit.length_ms;
  }
  VoicePresence presence;
  std::uint64_t present_ms = 0;
  for (const auto& [voiceprint, tally] : won) {
    // Both limits must be met: three windows of 3 s are enough windows but only 9000 ms. A voice
    // that falls short adds neither to the number of voices nor to the share.
    if (tally.first < kPresentWindows || tally.second < kPresentSpeechMs) continue;
    ++presence.voices;
    present_ms += tally.second;
  }
  // With no speech at all the share keeps its default, and there is no division by zero.
  if (total > 0) {
    presence.share =
        static_cast<float>(static_cast<double>(present_ms) / static_cast<double>(total));
  }
  return presence;
}

std::uint64_t estimate_count_from_long_windows(std::span<const TurnWindow> windows) {
  std::vector<VoiceVector> all;
  std::vector<VoiceVector> long_ones;
  for (const TurnWindow& window : windows) {
    if (!window.embedding) continue;
    all.push_back(*window.embedding);
    // An end before the start wraps to a long window, as the unsigned
    // difference of the stored times does.
    if (window.end_ms - window.start_ms >= kLongWindowMs) long_ones.push_back(*window.embedding);
  }
  // Below eight long windows the short ones are used as well, since seven would be too few to
  // stand alone under this rule.
  return estimate_speaker_count(long_ones.size() >= kLongWindowsNeeded ? long_ones : all);
}

// The first source that applies wins: typed, voiceprints with enough share, expected, attendees,
// then the estimate. Voices heard can raise the last three but never a typed count. Only typed and
// expected counts are passed on as requested.
CountDecision decide_speaker_count(const CountInputs& inputs) {
  const std::uint64_t voices = inputs.presence.voices;
  CountDecision decision;
  if (inputs.typed) {
    decision.count = *inputs.typed;
    decision.source = DiarizeCountSource::Typed;
    decision.requested = *inputs.typed;
  } else if (voices > 0 && inputs.presence.share >= kVoiceprintShare) {
    decision.count = voices;
    decision.source = DiarizeCountSource::Voiceprints;
  } else if (inputs.expected) {
    decision.count = std::max<std::uint64_t>(*inputs.expected, voices);
    decision.source = DiarizeCountSource::Expected;
    decision.requested = *inputs.expected;
  } else if (inputs.attendees) {
    decision.count = std::max<std::uint64_t>(*inputs.attendees, voices);
    decision.source = DiarizeCountSource::Attendees;
  } else {
    // The 1 keeps the count from reaching zero when neither the estimate nor the voiceprints find
    // anyone.
    decision.count =
        std::max<std::uint64_t>({estimate_count_from_long_windows(inputs.windows), voices, 1});
    decision.source = DiarizeCountSource::Auto;
  }
  const bool firm = decision.source == DiarizeCountSource::Typed ||
                    decision.source == DiarizeCountSource::Voiceprints ||
                    decision.source == DiarizeCountSource::Expected;
  // A firm count is also the floor, so merging cannot go below it. Otherwise only the voices heard
  // are protected: 4 attendees and no known voice give a count of 4 with a floor of 1.
  decision.merge_floor = firm ? decision.count : std::max<std::uint64_t>(voices, 1);
  return decision;
}

}  // namespace tamsu::voiceprints
