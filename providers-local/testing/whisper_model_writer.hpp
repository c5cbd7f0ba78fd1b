// Writes Whisper models in whisper.cpp's ggml file format with random
// weights, so tests and benchmarks can load and run a real model without a
// download. The text such a model produces is noise; its shapes, tensor
// names, vocabulary layout and cost per decode are those of the real model.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tamsu::testing {

struct WhisperModelDims {
  std::int32_t n_vocab = 51864;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
};

// The smallest model whisper.cpp runs like a real one (English vocabulary).
WhisperModelDims whisper_minimal_dims();
// The dimensions of the published multilingual `tiny` and `base` models.
WhisperModelDims whisper_tiny_dims();
WhisperModelDims whisper_base_dims();

struct WhisperModelSpec {
  WhisperModelDims dims;
  std::uint64_t seed = 1;
  // Standard deviation of the random weight matrices.
  float weight_scale = 0.02F;
  // When not 0, the decoder is steered: the positional embedding of each of
  // the first `scripted_tokens` positions points at its own word token and
  // every later position at the end-of-text token, so a decode confidently
  // writes about that many distinct words and stops, with no temperature
  // fallback. A purely random decoder's length and retries vary wildly,
  // which makes it useless for timing a real-sized model.
  std::int32_t scripted_tokens = 0;
};

// Writes the model file (created or replaced). Weight matrices and
// convolution kernels are stored as F16, everything else as F32, as
// whisper.cpp expects of a file whose ftype is F16.
[[nodiscard]] std::expected<void, std::string> write_whisper_model(
    const std::filesystem::path& path, const WhisperModelSpec& spec);

}  // namespace tamsu::testing
