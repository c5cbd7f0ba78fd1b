// Shared by the voiceprint tests: environment overrides for one test, test
// models written by python3-onnx, and audio the stand-in models can tell
// apart.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::voiceprints::testing {

using tamsu::testing::ScopedEnv;

// Noise under a tone whose loudness swells and fades, at 16-bit scale: every
// filterbank bin varies over time. `seed` changes the noise.
inline std::vector<std::int16_t> varied_audio(std::size_t samples, float level = 8000.0F,
                                              std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(samples);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < samples; ++i) {
    state = state * 1664525U + 1013904223U;
    const float noise = static_cast<float>(state >> 8) / 16777216.0F - 0.5F;
    const float t = static_cast<float>(i) / 16000.0F;
    const float swell = 0.5F + 0.5F * std::sin(2.0F * 3.14159265F * 1.5F * t);
    const float value = level * (swell * std::sin(2.0F * 3.14159265F * 300.0F * t) + 0.3F * noise);
    out[i] = static_cast<std::int16_t>(value);
  }
  return out;
}

}  // namespace tamsu::voiceprints::testing
