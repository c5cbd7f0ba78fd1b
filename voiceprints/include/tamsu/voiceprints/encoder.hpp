// The voice encoder: 16 kHz mono 16-bit PCM → filterbank features → the
// speaker-embedding model (model.onnx in voiceprint_model_dir) → one unit
// vector of 256 values, whose dot product with another is their cosine.
//
//   auto encoder = load_voice_encoder(/*pooled=*/true);   // finalization: "voiceprint-ort" workers
//   if (!encoder) return fail(encoder.error().display());
//   auto vector = encode_pcm(*encoder, samples);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "tamsu/onnx/onnx.hpp"
#include "tamsu/voiceprints/error.hpp"
#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints {

// onnxruntime's workers of a pooled encoder and of every segmentation model
// run on threads of this name.
inline constexpr const char* kWorkerThreadName = "voiceprint-ort";

// Holds nothing between runs; one embedding at a time per caller.
struct VoiceEncoder {
  onnx::Session session;
};

// The encoder of voiceprint_model_dir()/model.onnx. Pooled: its intra-op
// workers are "voiceprint-ort" threads, finalize_thread_count() of them;
// otherwise onnxruntime's own threading. Errors: those of check_model_file,
// Runtime for onnxruntime's.
[[nodiscard]] std::expected<VoiceEncoder, VoiceprintError> load_voice_encoder(bool pooled);

// One unit vector: the model's output, read as groups of 256 averaged, then
// normalised. Decode "encode_pcm: empty input", "encode_pcm: too little audio
// to form a frame" (under 400 samples), "no output tensor", "unexpected
// output len {n} (expected multiple of 256)"; Runtime for onnxruntime's.
[[nodiscard]] std::expected<VoiceVector, VoiceprintError> encode_pcm(
    const VoiceEncoder& encoder, std::span<const std::int16_t> samples);

// [from, to) of the pieces of `length` samples: about 3 s each (⌊length /
// 48000⌋ of them, the last ending at the end), or the whole audio as one
// piece when they would be under 1 s.
std::vector<std::pair<std::size_t, std::size_t>> voice_pieces(std::size_t length);

// The audio cut into about 3 s pieces (at least 1 s each, else one piece),
// each embedded; pieces whose embedding fails are left out.
std::vector<VoiceVector> embed_in_pieces(std::span<const std::int16_t> samples,
                                         const VoiceEncoder& encoder);

// onnxruntime's failure as a Runtime error, with its own text when it gave
// one.
VoiceprintError runtime_error(const onnx::Error& error);

}  // namespace tamsu::voiceprints
