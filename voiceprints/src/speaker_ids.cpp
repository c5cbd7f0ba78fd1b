/*
 * Collects the distinct speaker ids found on one side of a transcript, where each track other than
 * System counts as microphone; segments without an id add nothing, so empty input gives an empty
 * set.
 */
#include "tamsu/voiceprints/speaker_ids.hpp"

namespace tamsu::voiceprints {

std::set<std::uint32_t> speaker_ids_on_side(std::span<const records::ChunkTranscript> chunks,
                                            bool mic_side) {
  std::set<std::uint32_t> ids;
  for (const records::ChunkTranscript& chunk : chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      const bool is_mic = track.track != records::TranscriptTrack::System;
      if (is_mic != mic_side) continue;
      for (const records::Segment& segment : track.segments) {
        if (segment.speaker_id) ids.insert(*segment.speaker_id);
      }
    }
  }
  return ids;
}

}  // namespace tamsu::voiceprints
