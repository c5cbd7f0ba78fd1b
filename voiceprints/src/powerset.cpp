/*
 * Turns rows of seven class scores into three per-speaker probabilities by a softmax over each
 * row.
 */
#include "tamsu/voiceprints/powerset.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tamsu::voiceprints {

void powerset_to_speakers(std::span<const float> scores, std::vector<SpeakerProbabilities>& out) {
  out.clear();
  constexpr std::size_t kClasses = 7;
  for (std::size_t at = 0; at + kClasses <= scores.size(); at += kClasses) {
    // Subtracting the row's largest score keeps every exponent at or below zero, so exp can't
    // overflow.
    float top = std::numeric_limits<float>::lowest();
    for (std::size_t c = 0; c < kClasses; ++c) top = std::max(top, scores[at + c]);
    std::array<float, kClasses> p{};
    float sum = 0.0F;
    for (std::size_t c = 0; c < kClasses; ++c) {
      p[c] = std::exp(scores[at + c] - top);
      sum += p[c];
    }
    for (float& x : p) x /= sum;
    // Classes 4, 5 and 6 are speaker pairs and count for both members; class 0 counts for nobody.
    // With p[1] = 0.5 and p[4] = 0.3, the first speaker gets 0.8 and the second 0.3.
    out.push_back({p[1] + p[4] + p[5], p[2] + p[4] + p[6], p[3] + p[5] + p[6]});
  }
}

}  // namespace tamsu::voiceprints
