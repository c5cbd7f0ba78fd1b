/*
 * Names speaker slots by comparing each slot's centroid with the known voice vectors through a dot
 * product, which is a cosine when both have unit length. Matching is greedy: pairs are ranked best
 * first, and a pair is skipped once its slot or voice has gone. Names held from the previous call
 * are settled before new ones, so a slot keeps its voice unless the voice was removed or a
 * nameless slot matches it better. Nothing is stored between calls; the caller passes the last
 * result back in as `previous`.
 */
#include "tamsu/live_speakers/slot_naming.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <set>

namespace tamsu::live_speakers {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads `b` up to the length of `a`, so callers check that the lengths agree first.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

struct Candidate {
  std::uint64_t voiceprint;
  std::uint8_t slot;
  float score;
};

// Score descending in the total order of floats, then slot, then position.
bool ranks_before(const Candidate& a, const Candidate& b) {
  // A plain `<` on floats is no valid sort order once a NaN appears; `std::strong_order` is.
  if (const auto order = std::strong_order(a.score, b.score); order != 0) return order > 0;
  if (a.slot != b.slot) return a.slot < b.slot;
  return a.voiceprint < b.voiceprint;
}

}  // namespace

// The first vector sets the dimension and those of another length are skipped. The sum is not
// divided by the count, since scaling to unit length cancels it: {3, 4} has norm 5 and gives {0.6,
// 0.8}.
std::optional<std::vector<float>> unit_centroid(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) return std::nullopt;
  const std::size_t dimension = vectors.front().size();
  std::vector<float> sum(dimension, 0.0F);
  std::size_t added = 0;
  for (const auto& vector : vectors) {
    if (vector.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += vector[i];
    ++added;
  }
  float squares = 0.0F;
  for (const float value : sum) squares += value * value;
  const float norm = std::sqrt(squares);
  // Vectors that cancel out have no direction, and an infinite or NaN norm would spoil the
  // division below.
  if (squares == 0.0F || added == 0 || !std::isfinite(norm)) return std::nullopt;
  for (float& value : sum) value /= norm;
  return sum;
}

bool any_voice(const std::vector<VoiceEntry>& voices) {
  return std::any_of(voices.begin(), voices.end(),
                     [](const VoiceEntry& voice) { return !voice_removed(voice); });
}

SlotAssignments propose_slot_names(const SlotCentroids& centroids,
                                   const std::vector<VoiceEntry>& voices) {
  std::vector<Candidate> candidates;
  for (const auto& [slot, centroid] : centroids) {
    if (centroid.empty()) continue;
    for (std::uint64_t v = 0; v < voices.size(); ++v) {
      if (voices[v].vector.size() != centroid.size()) continue;
      const float score = dot(centroid, voices[v].vector);
      // A NaN score fails this comparison too, so it never becomes a candidate.
      if (score >= kSlotCandidateScore) candidates.push_back({v, slot, score});
    }
  }
  std::sort(candidates.begin(), candidates.end(), ranks_before);
  SlotAssignments proposals;
  std::set<std::uint64_t> taken;
  for (const Candidate& c : candidates) {
    // With slot 1 at 0.9 and slot 0 at 0.72 for the same voice, slot 1 takes it and slot 0 can
    // only get a lower-ranked voice.
    if (proposals.contains(c.slot) || taken.contains(c.voiceprint)) continue;
    taken.insert(c.voiceprint);
    proposals[c.slot] = {c.voiceprint, c.score};
  }
  // A voice matched greedily below the naming score stays taken for this
  // call: no other slot gets it, and neither does this one.
  std::erase_if(proposals, [](const auto& entry) { return entry.second.score < kSlotNameScore; });
  return proposals;
}

SlotAssignments name_slots(const SlotCentroids& centroids, const std::vector<VoiceEntry>& voices,
                           const SlotAssignments& previous) {
  const SlotAssignments proposals = propose_slot_names(centroids, voices);
  SlotAssignments result;
  std::set<std::uint64_t> used;
  for (const auto& [slot, held] : previous) {
    // An index past the end of the list does not count as removed: that name is kept, with a NaN
    // score.
    if (held.voiceprint < voices.size() && voice_removed(voices[held.voiceprint])) continue;
    float score = kNaN;
    const auto centroid = centroids.find(slot);
    if (centroid != centroids.end() && held.voiceprint < voices.size() &&
        !centroid->second.empty() &&
        centroid->second.size() == voices[held.voiceprint].vector.size()) {
      score = dot(centroid->second, voices[held.voiceprint].vector);
    }
    // Only a slot without a name of its own takes a voice over, and only
    // with a better score; a NaN score is never beaten.
    const bool taken_over = std::any_of(proposals.begin(), proposals.end(), [&](const auto& p) {
      return p.first != slot && !previous.contains(p.first) &&
             p.second.voiceprint == held.voiceprint && p.second.score > score;
    });
    if (taken_over) continue;
    // The name stays even if its new score is below the naming score, which applies to proposals
    // only.
    result[slot] = {held.voiceprint, score};
    used.insert(held.voiceprint);
  }
  std::vector<Candidate> fresh;
  for (const auto& [slot, proposal] : proposals) {
    fresh.push_back({proposal.voiceprint, slot, proposal.score});
  }
  std::sort(fresh.begin(), fresh.end(), ranks_before);
  for (const Candidate& c : fresh) {
    // A slot in `previous` that just lost its name gets no new one in this call.
    if (result.contains(c.slot) || previous.contains(c.slot) || used.contains(c.voiceprint)) {
      continue;
    }
    result[c.slot] = {c.voiceprint, c.score};
    used.insert(c.voiceprint);
  }
  return result;
}

}  // namespace tamsu::live_speakers
