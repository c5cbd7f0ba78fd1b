// Which enrolled voice names each speaker slot of a track while it
// records: a slot is named only on a clear match, one voice names at most
// one slot of a track at a time, and a name once given stays with its slot
// unless a slot that had no name yet matches that voice better. Pure
// functions over unit vectors, whose dot product is their cosine.
//
//   auto centroid = unit_centroid(slot_embeddings);
//   assignments = name_slots(centroids, voices, assignments);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamsu::live_speakers {

// A pair of at least this cosine is considered at all.
inline constexpr float kSlotCandidateScore = 0.5F;
// A proposed name stands only at this cosine or more.
inline constexpr float kSlotNameScore = 0.7F;

// One enrolled voice as live naming sees it; known by its position in the
// list.
struct VoiceEntry {
  std::string id;
  std::string display_name;
  std::vector<float> vector;  // unit length
  bool is_self = false;
};

struct SlotAssignment {
  std::uint64_t voiceprint = 0;  // position in the voice list
  float score = 0.0F;            // NaN when there was nothing to compare
  bool operator==(const SlotAssignment& other) const {
    return voiceprint == other.voiceprint &&
           (score == other.score || (score != score && other.score != other.score));
  }
};

// A voice deleted while a recording runs keeps its place in the list (the
// slots' assignments are positions) without an id, a name or a vector: it
// names nothing, and a slot it named falls back to its ordinal.
inline bool voice_removed(const VoiceEntry& voice) { return voice.id.empty(); }
// Whether any voice of the list is still enrolled.
bool any_voice(const std::vector<VoiceEntry>& voices);

using SlotCentroids = std::map<std::uint8_t, std::vector<float>>;
using SlotAssignments = std::map<std::uint8_t, SlotAssignment>;

// The direction of the sum of the vectors as long as the first, at unit
// length; vectors of another length are left out. None for no vectors, a
// zero sum, or one that is not finite.
std::optional<std::vector<float>> unit_centroid(const std::vector<std::vector<float>>& vectors);

// Fresh one-to-one proposals, best pairs first, regardless of earlier names.
SlotAssignments propose_slot_names(const SlotCentroids& centroids,
                                   const std::vector<VoiceEntry>& voices);

// The track's assignments after this step; they replace `previous`.
SlotAssignments name_slots(const SlotCentroids& centroids, const std::vector<VoiceEntry>& voices,
                           const SlotAssignments& previous);

}  // namespace tamsu::live_speakers
