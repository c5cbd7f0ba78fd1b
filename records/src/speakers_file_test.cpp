/*
 * Checks the speakers file by decoding JSON text, encoding the result and comparing it with the
 * exact bytes or with a second round trip. Between them the cases fix which members may be absent,
 * what becomes of nulls and unknown members, and which inputs are refused.
 */
#include "tamsu/records/speakers_file.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

TEST(SpeakersFile, MinimalFileIsTheFortyThreeBytes) {
  auto file = decode_speakers_file(R"({"schema_version":1})");
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->diarization_id);
  auto bytes = encode_speakers_file(*file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"schema_version\": 1,\n  \"speakers\": []\n}");
  EXPECT_EQ(bytes->size(), 43u);
}

TEST(SpeakersFile, NullsDisappearAndUnknownMembersStay) {
  auto file = decode_speakers_file(
      R"({"zz":[1],"schema_version":7,"diarization_id":null,"a":true,"a":false,)"
      R"("speakers":[{"id":3},{"id":4,"name":null,"extra":{"k":1},"match_cosine":0.9,"name_source":"phone"}]})");
  ASSERT_TRUE(file) << file.error().to_string();
  auto bytes = encode_speakers_file(*file);
  ASSERT_TRUE(bytes);
  // Unknown members follow the known ones in key order, so a comes before zz, and of the two
  // values for a the later one stays.
  EXPECT_EQ(
      *bytes,
      "{\n  \"schema_version\": 7,\n  \"speakers\": [\n    {\n      \"id\": 3\n    },\n    {\n"
      "      \"id\": 4,\n      \"name_source\": \"phone\",\n      \"match_cosine\": 0.9,\n"
      "      \"extra\": {\n        \"k\": 1\n      }\n    }\n  ],\n  \"a\": false,\n  \"zz\": [\n  "
      "  1\n  ]\n}");
  // Decoding drops such a value, so it has to be set in memory to reach the writer.
  file->speakers[0].match_cosine = std::numeric_limits<float>::infinity();
  EXPECT_NE(encode_speakers_file(*file)->find("\"match_cosine\": null"), std::string::npos);
}

// A cosine past a float's range reads as none, so that the file written
// from it reads back to what it wrote.
TEST(SpeakersFile, ACosineOutOfAFloatsRangeReadsAsNone) {
  auto file = decode_speakers_file(
      R"({"schema_version":1,"speakers":[{"id":0,"name":"Ana","match_cosine":1e95},{"id":1}]})");
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_FALSE(file->speakers[0].match_cosine);
  const auto bytes = encode_speakers_file(*file);
  ASSERT_TRUE(bytes);
  auto again = decode_speakers_file(*bytes);
  ASSERT_TRUE(again);
  // Comparing the two encodings shows that nothing more is lost on the second pass.
  EXPECT_EQ(encode_speakers_file(*again), bytes);
}

TEST(SpeakersFile, RefusesBrokenFiles) {
  // In order: no schema_version, a speaker without an id, a negative id, a fractional id, null
  // speakers, a list at the top, no JSON, and a known member given twice.
  for (const char* bad : {R"({"speakers":[]})", R"({"schema_version":1,"speakers":[{"name":"a"}]})",
                          R"({"schema_version":1,"speakers":[{"id":-1}]})",
                          R"({"schema_version":1,"speakers":[{"id":2.5}]})",
                          R"({"schema_version":1,"speakers":null})", R"([1])", "plain text",
                          R"({"schema_version":1,"schema_version":1})"}) {
    EXPECT_FALSE(decode_speakers_file(bad)) << bad;
  }
}

}  // namespace
}  // namespace tamsu::records
