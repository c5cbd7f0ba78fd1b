// Voices for tests and benchmarks: the stand-in models written by
// python3-onnx (make_voice_models.py), and tracks of tones that the pitch
// embedder tells apart the way the real encoder tells voices apart.
//
//   ASSERT_TRUE(write_voice_models(dir, {{"pitch", "model.onnx"}, {"segmentation", ...}}));
//   auto track = tone_track(12000, {{1000, 4000, kLowVoice}, {5000, 8000, kHighVoice}});
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/testing/speech_audio.hpp"

namespace tamsu::voiceprints::testing {

// Tones the pitch embedder gives orthogonal voices (ten mel bands apart).
inline constexpr double kLowVoice = 150.0;
inline constexpr double kMiddleVoice = 450.0;
inline constexpr double kHighVoice = 900.0;
inline constexpr double kHighestVoice = 1400.0;

// Writes each (kind, file name) model into `dir`, in one run of the script.
inline bool write_voice_models(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, std::string>>& models) {
  std::vector<std::string> args = {TAMSU_PYTHON, TAMSU_MAKE_VOICE_MODELS};
  for (const auto& [kind, name] : models) {
    args.push_back(kind);
    args.push_back((dir / name).string());
  }
  return tamsu::testing::run_program(args);
}

struct ToneSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  double hz = kLowVoice;
  double level = 8000.0;
};

// `length_ms` of faint noise with each span a tone in bursts, two a second
// like syllables: loud enough for the speech gate, and far more varied in
// its band than the noise is in any other, which is what the pitch
// embedder looks for.
inline std::vector<std::int16_t> tone_track(std::uint32_t length_ms,
                                            const std::vector<ToneSpan>& spans,
                                            std::uint32_t seed = 3) {
  std::vector<double> mix(std::size_t{length_ms} * 16, 0.0);
  for (const ToneSpan& span : spans) {
    for (std::size_t i = std::size_t{span.start_ms} * 16;
         i < std::min(mix.size(), std::size_t{span.end_ms} * 16); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const double swell = std::pow(0.5 - 0.5 * std::cos(2.0 * 3.14159265358979 * 2.0 * t), 3.0);
      mix[i] += span.level * swell * std::sin(2.0 * 3.14159265358979 * span.hz * t);
    }
  }
  std::vector<std::int16_t> out(mix.size());
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    state = state * 1664525U + 1013904223U;
    const double noise = 60.0 * (static_cast<double>(state >> 8) / 16777216.0 - 0.5);
    out[i] = static_cast<std::int16_t>(std::clamp(mix[i] + noise, -32768.0, 32767.0));
  }
  return out;
}

}  // namespace tamsu::voiceprints::testing
