/*
 * Compares and scales voice vectors; the dot product equals the cosine only for unit-length
 * inputs.
 */
#include "tamsu/voiceprints/vectors.hpp"

#include <algorithm>
#include <cmath>

namespace tamsu::voiceprints {

float similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0F;
  float dot = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

void l2_normalize(std::vector<float>& vector) {
  float squares = 0.0F;
  for (float v : vector) squares += v * v;
  // The lower bound leaves an all-zero vector at zero instead of dividing by zero.
  const float norm = std::max(std::sqrt(squares), 1e-12F);
  for (float& v : vector) v /= norm;
}

}  // namespace tamsu::voiceprints
