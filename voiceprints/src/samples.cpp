#include "tamsu/voiceprints/samples.hpp"

#include <bit>
#include <utility>

#include "tamsu/common/base64.hpp"

namespace tamsu::voiceprints {

SampleKey voice_sample_key(std::string session, std::optional<std::string> diarization_id,
                           std::uint32_t cluster) {
  SampleKey key;
  key.session = std::move(session);
  if (diarization_id && *diarization_id != "legacy") key.diarization_id = std::move(diarization_id);
  key.speaker = cluster;
  return key;
}

std::string encode_vector_b64(std::span<const float> vector) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(vector.size() * 4);
  for (float value : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return common::base64_encode(bytes);
}

std::optional<VoiceVector> decode_vector_b64(std::string_view v) {
  auto bytes = common::base64_decode(v);
  if (!bytes || bytes->size() % 4 != 0) return std::nullopt;
  VoiceVector vector;
  vector.reserve(bytes->size() / 4);
  for (std::size_t i = 0; i < bytes->size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t{(*bytes)[i + b]} << (8 * b);
    vector.push_back(std::bit_cast<float>(bits));
  }
  return vector;
}

std::vector<VoiceVector> voiceprint_model_vectors(std::span<const Sample> samples) {
  std::vector<VoiceVector> vectors;
  for (const Sample& sample : samples) {
    if (sample.model != kEmbeddingModelId) continue;
    if (auto vector = decode_vector_b64(sample.v)) vectors.push_back(std::move(*vector));
  }
  return vectors;
}

}  // namespace tamsu::voiceprints
