/*
 * Pins the stored text form of voice vectors, the filtering of samples by model and content, and
 * the treatment of the "legacy" id in sample keys.
 */
#include "tamsu/voiceprints/samples.hpp"

#include <gtest/gtest.h>

namespace tamsu::voiceprints {
namespace {

VoiceVector sample_vector() {
  VoiceVector v(kVoiceDimensions);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.125F - 7.0F;
  // Negative zero and a subnormal value would show a conversion that loses the sign or flushes
  // tiny numbers.
  v[3] = -0.0F;
  v[4] = 1e-38F;
  return v;
}

TEST(StoredVoiceVectors, RoundTripThroughTheirBase64Text) {
  const VoiceVector v = sample_vector();
  const std::string text = encode_vector_b64(v);
  // 256 floats take 1024 bytes, and base64 writes 4 characters for every 3 bytes begun: 342
  // groups, 1368 characters.
  EXPECT_EQ(text.size(), 1368U);
  const auto back = decode_vector_b64(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Compared as bits, because -0.0F == 0.0F would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(v[i]));
  }
  EXPECT_EQ(encode_vector_b64(std::vector<float>{}), "");
  // 1.0 little-endian is 00 00 80 3F.
  EXPECT_EQ(encode_vector_b64(std::vector<float>{1.0F}), "AACAPw==");
}

TEST(StoredVoiceVectors, OnlyTheEncodersModelAndWholeFloatsCount) {
  const std::string good = encode_vector_b64(sample_vector());
  auto sample = [](std::string model, std::string v, std::int64_t at) {
    Sample made;
    made.model = std::move(model);
    made.v = std::move(v);
    made.at = at;
    return made;
  };
  const std::string model(kEmbeddingModelId);
  // Only the first and last samples pass. The second and third carry good vectors under nearly the
  // right model name, so the name must match exactly; 5 bytes are not a whole number of floats.
  const std::vector<Sample> samples = {
      sample(model, good, 1),
      sample("wespeaker-voxceleb-resnet34-LN", good, 2),  // one character off
      sample("wespeaker-voxceleb-resnet34-L", good, 3),
      sample(model, "AAAAAAA=", 4),  // 5 bytes
      sample(model, "not base64!", 5),
      sample(model, encode_vector_b64(std::vector<float>{2.5F}), 6),
  };
  const auto vectors = voiceprint_model_vectors(samples);
  ASSERT_EQ(vectors.size(), 2U);
  EXPECT_EQ(vectors[0], sample_vector());
  // A single float is kept: the vector's length is not checked against kVoiceDimensions here.
  EXPECT_EQ(vectors[1], VoiceVector{2.5F});
}

TEST(VoiceSampleKey, LegacyDiarizationIdCountsAsNone) {
  EXPECT_EQ(voice_sample_key("s1", std::string("d-7"), 3),
            (SampleKey{"s1", std::string("d-7"), 3U, std::nullopt}));
  EXPECT_EQ(voice_sample_key("s1", std::string("legacy"), 3),
            (SampleKey{"s1", std::nullopt, 3U, std::nullopt}));
  EXPECT_EQ(voice_sample_key("s1", std::nullopt, 3), voice_sample_key("s1", std::nullopt, 3));
}

}  // namespace
}  // namespace tamsu::voiceprints
