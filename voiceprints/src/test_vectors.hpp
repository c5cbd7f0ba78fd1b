// Unit vectors for the clustering tests: voices as directions in 256
// dimensions, each member of a voice a little off its direction.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints::testing {

// A unit vector near axis `voice`, moved off it by a deterministic wobble of
// size `spread` along the axes after it.
inline VoiceVector voice_vector(std::size_t voice, std::uint32_t member, float spread = 0.1F) {
  VoiceVector v(kVoiceDimensions, 0.0F);
  v[voice % kVoiceDimensions] = 1.0F;
  std::uint32_t state = static_cast<std::uint32_t>(voice * 7919U + member * 104729U + 1U);
  for (std::size_t d = 1; d <= 8; ++d) {
    state = state * 1664525U + 1013904223U;
    const float wobble = static_cast<float>(state >> 8) / 16777216.0F - 0.5F;
    v[(voice + 16 * d) % kVoiceDimensions] += spread * wobble;
  }
  l2_normalize(v);
  return v;
}

// The unit vector at `angle` radians from axis 0 towards axis 1: two such
// vectors have cosine cos(a − b).
inline VoiceVector at_angle(float angle) {
  VoiceVector v(kVoiceDimensions, 0.0F);
  v[0] = std::cos(angle);
  v[1] = std::sin(angle);
  return v;
}

}  // namespace tamsu::voiceprints::testing
