// The chunk denoiser: removes background noise from one recorded
// microphone track after the recording, writing a new track of the same
// rate and length (a chunk's mic_dn.wav). The whole chunk is processed in
// memory in one call; nothing is logged here (the caller logs a failure
// and keeps the un-denoised track).
//
//   if (auto done = denoise_wav_file(chunk / "mic.wav", chunk / "mic_dn.wav"); !done)
//     TAMSU_WARN(kTarget, "denoise failed: {}", done.error().to_string());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tamsu/denoise/speech_enhancer.hpp"

namespace tamsu::denoise {

struct DenoiseError {
  enum class Kind : std::uint8_t {
    Wav,      // reading the input or writing the output: "WAV: {}"
    Denoise,  // everything else: "denoise: {}"
  };
  Kind kind = Kind::Denoise;
  std::string message;

  static DenoiseError wav(std::string message) { return {Kind::Wav, std::move(message)}; }
  static DenoiseError denoise(std::string message) { return {Kind::Denoise, std::move(message)}; }
  std::string to_string() const;
};

// Makes the enhancer for one call ("model init: {}" when it fails).
using EnhancerFactory =
    std::function<std::expected<std::unique_ptr<SpeechEnhancer>, std::string>()>;

// Reads the input (plain or sealed; a sealed record file is refused with
// "not a stream: {}"), enhances it at the enhancer's rate, and writes the
// output through the sealed-file layer's atomic audio writer (a temporary
// sibling renamed into place; sealed in a sealed session) at the input's
// rate, 16-bit mono, exactly as many samples as the input holds. Errors:
// Wav for reading and writing (nothing is written when the input fails),
// Denoise "empty input", "model init: {}", "resample up: {}",
// "process: {}", "resample down: {}".
[[nodiscard]] std::expected<void, DenoiseError> denoise_wav_file(
    const std::filesystem::path& input, const std::filesystem::path& output);
[[nodiscard]] std::expected<void, DenoiseError> denoise_wav_file(
    const std::filesystem::path& input, const std::filesystem::path& output,
    const EnhancerFactory& make_enhancer);

// A float sample as the denoiser stores it: clamped to ±1, × 32767,
// truncated toward zero; NaN 0.
std::int16_t enhanced_to_i16(float x);

}  // namespace tamsu::denoise
