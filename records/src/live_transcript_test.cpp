/*
 * Pins the JSON text of live transcript lines, the defaults a short line gets, and how received
 * bytes are split into lines. The tests feed hand-written text to the decoder and the parser and
 * compare exact strings from the encoder. The two differ on one point: the decoder keeps a line's
 * kind, while lines that come through the received-bytes parser read as final.
 */
#include "tamsu/records/live_transcript.hpp"

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

LiveTranscriptLine final_line(std::string text) {
  LiveTranscriptLine line;
  line.track = Track::System;
  line.start_ms = 100;
  line.end_ms = 900;
  line.text = std::move(text);
  line.final = true;
  // 1999 ms is no whole second, so the test shows that received_at_unix is cut down to 1 and not
  // rounded up to 2, while received_at_ms keeps 1999.
  stamp_received_at(line, 1999);
  line.engine = "sherpa";
  line.model = "zipformer";
  return line;
}

TEST(LiveTranscriptLine, WritesFinalAndInterimLinesAsTheConsumerBuildsThem) {
  LiveTranscriptLine line = final_line("a\nb");
  auto written = encode_live_transcript_line(line);
  ASSERT_TRUE(written);
  EXPECT_EQ(
      *written,
      R"({"track":"system","start_ms":100,"end_ms":900,"text":"a\nb","final":true,"received_at_unix":1,)"
      R"("received_at_ms":1999,"engine":"sherpa","model":"zipformer","kind":"final"})");

  // The final flag and the kind are separate members that nothing ties together, so both are
  // changed here to describe an interim line.
  line.final = false;
  line.kind = LiveLineKind::Interim;
  written = encode_live_transcript_line(line);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("final":false)"), std::string::npos);
  EXPECT_TRUE(written->ends_with(R"("kind":"interim"})"));
  auto back = decode_live_transcript_line(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, line);
}

// A negative clock is clamped to zero in both fields and does not wrap round or keep its sign.
TEST(LiveTranscriptLine, ClockBefore1970StampsZero) {
  LiveTranscriptLine line;
  stamp_received_at(line, -5000);
  EXPECT_EQ(line.received_at_ms, 0);
  EXPECT_EQ(line.received_at_unix, 0);
}

// The unknown member "new" and the space after the closing brace are both accepted. The missing
// kind reads as Final even though the final flag is false.
TEST(LiveTranscriptLine, MinimalLineTakesTheDefaults) {
  auto line = decode_live_transcript_line(
      R"({"track":"mic","start_ms":1,"end_ms":2,"text":"t","final":false,"received_at_unix":7,"new":{"x":1}} )");
  ASSERT_TRUE(line) << line.error().to_string();
  EXPECT_EQ(line->received_at_ms, 0);
  EXPECT_EQ(line->engine, "");
  EXPECT_EQ(line->model, "");
  EXPECT_EQ(line->kind, LiveLineKind::Final);
  EXPECT_TRUE(line->words.empty());
}

// The extra text goes in after the last member, so it must bring its own leading comma.
std::string record(std::string_view text, std::string_view extra = "") {
  return std::string(R"({"track":"mic","start_ms":1,"end_ms":2,"text":")") + std::string(text) +
         R"(","final":false,"received_at_unix":0)" + std::string(extra) + "}";
}

TEST(ReceivedLiveTranscript, TakesOnlyCompleteLinesThatDecode) {
  std::string bytes = record("one", R"(,"kind":"interim")") +
                      "\r\n" +                                   // kind dropped: read as final
                      "\n" +                                     // blank
                      "  \xC2\xA0\t\n" +                         // Unicode blank
                      "[]\n" +                                   // not a record
                      "{\"text\":\"\xFF\"}\n" +                  // not UTF-8
                      record("bad", R"(,"end_ms":-1)") + "\n" +  // out of range
                      record("two") + "\n" + record("half-written");
  auto lines = parse_received_live_transcript(bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[0].kind, LiveLineKind::Final);
  EXPECT_FALSE(lines[0].final);
  EXPECT_EQ(lines[1].text, "two");

  // Without a line feed even a whole, valid record counts as unfinished and is left out.
  EXPECT_TRUE(parse_received_live_transcript(record("no feed")).empty());
  EXPECT_TRUE(parse_received_live_transcript("").empty());
}

TEST(ReceivedLiveTranscript, LooksAtNoMoreThanTheLineLimit) {
  // Blank pieces count towards the limit, which keeps this test small.
  std::string within(kReceivedLiveLineLimit - 1, '\n');
  // The blank pieces use up all but one of the allowed lines, so this record is the last one
  // looked at.
  within += record("last") + "\n";
  EXPECT_EQ(parse_received_live_transcript(within).size(), 1u);

  std::string beyond(kReceivedLiveLineLimit, '\n');
  // Here the blanks alone reach the limit, which leaves the record one line too late.
  beyond += record("ignored") + "\n";
  EXPECT_TRUE(parse_received_live_transcript(beyond).empty());
}

}  // namespace
}  // namespace tamsu::records
