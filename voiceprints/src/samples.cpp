/*
 * Builds sample keys and passes voice vectors to and from their stored text, picking out those
 * that belong to the current embedding model.
 */
#include "tamsu/voiceprints/samples.hpp"

#include <utility>

namespace tamsu::voiceprints {

SampleKey voice_sample_key(std::string session, std::optional<std::string> diarization_id,
                           std::uint32_t cluster) {
  SampleKey key;
  key.session = std::move(session);
  // The id "legacy" is stored as no id, so both spellings give equal keys.
  if (diarization_id && *diarization_id != "legacy") key.diarization_id = std::move(diarization_id);
  key.speaker = cluster;
  return key;
}

std::string encode_vector_b64(std::span<const float> vector) {
  return records::encode_voice_vector(std::vector<float>(vector.begin(), vector.end()));
}

std::optional<VoiceVector> decode_vector_b64(std::string_view v) {
  return records::decode_voice_vector(v);
}

std::vector<VoiceVector> voiceprint_model_vectors(std::span<const Sample> samples) {
  std::vector<VoiceVector> vectors;
  for (const Sample& sample : samples) {
    // Vectors of another model are not comparable, so they are skipped; text that does not decode
    // is dropped silently too, and the result may be shorter than the input.
    if (sample.model != kEmbeddingModelId) continue;
    if (auto vector = decode_vector_b64(sample.v)) vectors.push_back(std::move(*vector));
  }
  return vectors;
}

}  // namespace tamsu::voiceprints
