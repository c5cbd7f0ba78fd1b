// The stored form of an enrolled voiceprint's vectors: each sample keeps one
// vector as Base64 of little-endian floats, the encoder model that made it,
// when, and which diarization result it came from.
//
//   Sample s{.model = std::string(kEmbeddingModelId), .v = encode_vector_b64(vector), .at = now};
//   std::vector<VoiceVector> usable = voiceprint_model_vectors(samples);  // this model's only
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/voices.hpp"
#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints {

// The encoder model's id; vectors of any other model are never compared.
inline constexpr std::string_view kEmbeddingModelId = "wespeaker-voxceleb-resnet34-LM";

// The stored sample and its key are the vault's voice records.
using SampleKey = records::SampleKey;
using Sample = records::Sample;

// The key of a session cluster: `session` is the phone's origin id for a
// session that came from a phone, else the session id; a diarization id of
// exactly "legacy" counts as none.
SampleKey voice_sample_key(std::string session, std::optional<std::string> diarization_id,
                           std::uint32_t cluster);

// Little-endian bytes, standard Base64 with "=" padding; empty for empty.
std::string encode_vector_b64(std::span<const float> vector);

// The vector of one `v`; none when it is not strict Base64 or its bytes are
// not whole floats.
std::optional<VoiceVector> decode_vector_b64(std::string_view v);

// The vectors of the samples made by kEmbeddingModelId, in order; samples that
// do not decode are left out.
std::vector<VoiceVector> voiceprint_model_vectors(std::span<const Sample> samples);

}  // namespace tamsu::voiceprints
