// The speaker ids a session's transcript already uses on one side of the
// call, so a diarization of that side numbers its new clusters after them.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "tamsu/records/transcript.hpp"

namespace tamsu::voiceprints {

// The mic side is the mic and mic_aec tracks; the other the system track.
std::set<std::uint32_t> speaker_ids_on_side(std::span<const records::ChunkTranscript> chunks,
                                            bool mic_side);

}  // namespace tamsu::voiceprints
