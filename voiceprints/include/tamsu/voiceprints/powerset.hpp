// The segmentation model scores 7 powerset classes per frame: nobody,
// speaker 1, 2, 3, speakers 1+2, 1+3 and 2+3 of its window.
#pragma once

#include <span>
#include <vector>

#include "tamsu/voiceprints/turns.hpp"

namespace tamsu::voiceprints {

// Each speaker's probability per frame, from the softmax of the frame's 7
// scores; a remainder under 7 values is ignored. `out` is cleared first.
void powerset_to_speakers(std::span<const float> scores, std::vector<SpeakerProbabilities>& out);

}  // namespace tamsu::voiceprints
