/*
 * Checks how session transcripts and word lists pass through JSON in both directions. Two helpers
 * build the smallest useful input: one makes a transcript in memory, the other wraps segment text
 * in a full document. The tests then read, write or do both, and look either at single members of
 * the text or at equality with the starting transcript. Between them they pin which members are
 * left out, which become null, and which inputs fail with what message.
 */
#include "tamsu/records/transcript_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// Puts the segment in the mic track of chunk 0, so tests can reach it again at
// chunks[0].tracks[0].segments[0].
SessionTranscript one_segment(Segment segment) {
  SessionTranscript transcript;
  transcript.session_id = "s";
  transcript.provider = "p";
  transcript.model = "m";
  transcript.chunks.push_back(
      {0, {{TranscriptTrack::Mic, "chunks/0000/mic.wav", {std::move(segment)}}}});
  return transcript;
}

// top_extra is pasted straight after the chunks array, so a non-empty value must begin with its
// own comma.
std::string with_segment(std::string_view segment_json, std::string_view top_extra = "") {
  return std::string(R"({"schema_version":1,"session_id":"s","provider":"p","model":"m",)"
                     R"("transcribed_at_unix_seconds":0,"chunks":[{"chunk_index":0,"tracks":[)"
                     R"({"track":"mic","source_wav_relative":"a.wav","segments":[)") +
         std::string(segment_json) + "]}]}]" + std::string(top_extra) + "}";
}

TEST(TranscriptJson, OptionalKeysAndNullsReadAsAbsentAndAreNotWrittenBack) {
  auto read = deserialize_session_transcript(with_segment(
      R"({"start_ms":0,"end_ms":1,"text":"a","confidence":1,"split_group":null,"words":[],"extra":{"x":[1,{}]}})",
      R"(,"provisional":false,"edited_at_unix_seconds":null,"unknown":[])"));
  ASSERT_TRUE(read) << read.error().to_string();
  // The unknown member "extra" with its nested list and the unknown top-level list were skipped
  // without an error, or the read above would have failed.
  const Segment& segment = read->chunks[0].tracks[0].segments[0];
  EXPECT_FALSE(read->provisional);
  EXPECT_FALSE(read->edited_at_unix_seconds);
  EXPECT_FALSE(segment.split_group);
  EXPECT_FALSE(segment.speaker_id);
  EXPECT_EQ(segment.confidence, 1.0f);
  EXPECT_TRUE(segment.words.empty());

  auto written = serialize_session_transcript(*read);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("provisional"), std::string::npos);
  EXPECT_EQ(written->find("edited_at"), std::string::npos);
  EXPECT_EQ(written->find("source_transcribed_at"), std::string::npos);
  EXPECT_EQ(written->find("split_group"), std::string::npos);
  EXPECT_EQ(written->find("\"words\""), std::string::npos);
  // The input had the integer 1; it is written back as a float, 1.0.
  EXPECT_NE(written->find("\"confidence\": 1.0,"), std::string::npos);
  // An absent speaker is spelled out as null, while an absent split_group is dropped altogether.
  EXPECT_NE(written->find("\"speaker_id\": null"), std::string::npos);
}

TEST(TranscriptJson, ADeduplicatedTranscriptNamesItsSourceTime) {
  SessionTranscript dedup = one_segment({0, 1, "a", {}, {}, {}, {}});
  dedup.source_transcribed_at_unix_seconds = 1700000123;
  auto written = serialize_session_transcript(dedup);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("\"source_transcribed_at_unix_seconds\": 1700000123"), std::string::npos);
  auto back = deserialize_session_transcript(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, dedup);
}

TEST(TranscriptJson, ConfidenceThatIsNotFiniteIsWrittenAsNullAndReadsAbsent) {
  for (float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // NaN and infinity have no JSON form, so null stands in and the value is lost on the way back.
    // That is why this test looks at the one member and does not compare whole transcripts.
    auto written = serialize_session_transcript(one_segment({0, 1, "a", bad, {}, {}, {}}));
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("\"confidence\": null"), std::string::npos);
    auto back = deserialize_session_transcript(*written);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->chunks[0].tracks[0].segments[0].confidence);
  }
}

TEST(TranscriptJson, RoundTripsRangeEdgesAndVersion) {
  // 4294967295 is the largest 32-bit end time. The last value, split_group 0, is present and must
  // not be taken for absent.
  SessionTranscript transcript = one_segment({0, 4294967295u, "x", {}, {}, {}, 0u});
  transcript.schema_version = 2;
  transcript.transcribed_at_unix_seconds = std::numeric_limits<std::int64_t>::min();
  auto written = serialize_session_transcript(transcript);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("\"split_group\": 0"), std::string::npos);
  // Whitespace after the closing brace is accepted.
  auto back = deserialize_session_transcript(*written + " \n\t\r");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, transcript);
}

TEST(TranscriptJson, PathThatIsNotUtf8CannotBeWritten) {
  SessionTranscript transcript = one_segment({});
  // The byte 0xFF cannot occur in UTF-8, so the writer has to return an error here.
  transcript.chunks[0].tracks[0].source_wav_relative = "chunks/\xFF.wav";
  auto written = serialize_session_transcript(transcript);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
}

TEST(TranscriptJson, WordsFromAParsedValue) {
  // The unknown member x is ignored inside a word too.
  auto value = json::parse_json(R"([{"text":"a","start_ms":1,"end_ms":2,"x":null}])");
  ASSERT_TRUE(value);
  auto words = words_from_value(*value);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<Word>{{"a", 1, 2}}));

  auto missing = json::parse_json(R"([{"text":"a","start_ms":1}])");
  EXPECT_EQ(words_from_value(*missing).error().message, "missing field `end_ms`");
  // A bare string is no list of words and gives an error, not an empty list.
  EXPECT_FALSE(words_from_value(json::JsonValue("words")));
}

}  // namespace
}  // namespace tamsu::records
