// Voice vectors: 256 floats of unit length, compared by their dot product
// (their cosine). Vectors of unequal length have similarity 0 wherever this
// library compares them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tamsu::voiceprints {

inline constexpr std::size_t kVoiceDimensions = 256;

using VoiceVector = std::vector<float>;

// The dot product; 0 for vectors of unequal length.
float similarity(std::span<const float> a, std::span<const float> b);

// Divided element-wise by max(norm, 1e-12), so a zero vector stays zero.
void l2_normalize(std::vector<float>& vector);

}  // namespace tamsu::voiceprints
