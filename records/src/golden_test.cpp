// Every record read from its golden file and written again must give the
// same bytes: the files are shared with other programs and older builds.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tamsu/records/chapters.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/records/live_overlay.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/orchestrator_view.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/transcript_json.hpp"

namespace tamsu::records {
namespace {

std::string golden(std::string_view name) {
  std::ifstream in(std::string(TAMSU_RECORDS_GOLDEN) + "/" + std::string(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using Recode = std::function<json::Result<std::string>(std::string_view)>;

template <class Decode, class Encode>
Recode recode(Decode decode, Encode encode) {
  return [decode, encode](std::string_view bytes) -> json::Result<std::string> {
    auto record = decode(bytes);
    if (!record) return std::unexpected(record.error());
    return encode(*record);
  };
}

template <class T>
[[nodiscard]] json::Result<std::string> ok(T text) {
  return std::string(std::move(text));
}

struct GoldenCase {
  const char* file;
  Recode recode;
};

[[nodiscard]] json::Result<std::string> recode_jsonl(std::string_view bytes) {
  std::string out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t feed = bytes.find('\n', pos);
    auto line = decode_live_transcript_line(bytes.substr(pos, feed - pos));
    if (!line) return std::unexpected(line.error());
    auto encoded = encode_live_transcript_line(*line);
    if (!encoded) return encoded;
    out += *encoded + "\n";
    pos = feed + 1;
  }
  return out;
}

TEST(GoldenFiles, ReadAndWrittenAgainGiveTheSameBytes) {
  const GoldenCase cases[] = {
      {"transcript.json", recode(deserialize_session_transcript, serialize_session_transcript)},
      {"transcript_minimal.json",
       recode(deserialize_session_transcript, serialize_session_transcript)},
      {"checkpoint.json", recode(decode_chunk_checkpoint, encode_chunk_checkpoint)},
      {"live_transcript.jsonl", recode_jsonl},
      {"speech_levels.json", recode(decode_speech_levels, encode_speech_levels)},
      {"overlay.json", recode(decode_overlay, encode_overlay)},
      {"overlay_failure.json", recode(decode_overlay, encode_overlay)},
      {"finalize_status.json", recode(decode_finalize_status, encode_finalize_status)},
      {"finalize_recovery.json", recode(decode_finalize_recovery, encode_finalize_recovery)},
      {"summary.json", recode(parse_session_summary,
                              [](const SessionSummary& s) { return ok(summary_to_json(s)); })},
      {"summary.compact.json",
       recode(parse_session_summary,
              [](const SessionSummary& s) { return ok(serialize_session_summary(s)); })},
      {"summary_minimal.json",
       recode(parse_session_summary,
              [](const SessionSummary& s) { return ok(summary_to_json(s)); })},
      {"chapters.json",
       recode(deserialize_session_chapters,
              [](const SessionChapters& c) { return ok(serialize_session_chapters(c)); })},
      {"chapters.compact.json",
       recode(deserialize_session_chapters,
              [](const SessionChapters& c) { return ok(serialize_session_chapters_compact(c)); })},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.file);
    std::string bytes = golden(c.file);
    ASSERT_FALSE(bytes.empty());
    auto again = c.recode(bytes);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, bytes);
  }
}

TEST(GoldenFiles, TranscriptReadsIntoTheExpectedRecord) {
  auto transcript = deserialize_session_transcript(golden("transcript.json"));
  ASSERT_TRUE(transcript) << transcript.error().to_string();
  SessionTranscript expected;
  expected.session_id = "2026-03-14_09-12-03";
  expected.provider = "whisper";
  expected.model = "base.en";
  expected.transcribed_at_unix_seconds = 1773479523;
  expected.provisional = true;
  expected.edited_at_unix_seconds = -5;
  Segment first{0, 1500, "Hello there", 0.7f, 2u, {{"Hello", 0, 600}, {"there", 700, 1500}}, 0u};
  Segment second{1600, 4294967295u, "tab\there \"q\" \x01 \xC3\xA9/", 1.0f, std::nullopt,
                 {},   std::nullopt};
  expected.chunks.push_back(ChunkTranscript{
      1,
      {TrackTranscript{TranscriptTrack::MicAec, "chunks/0001/mic_aec.wav", {first, second}},
       TrackTranscript{TranscriptTrack::System, "chunks/0001/system.wav", {}}}});
  EXPECT_EQ(*transcript, expected);
  auto written = serialize_session_transcript(expected);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, golden("transcript.json"));
}

TEST(GoldenFiles, SummaryReadsIntoTheExpectedRecord) {
  auto summary = parse_session_summary(golden("summary.json"));
  ASSERT_TRUE(summary) << summary.error().to_string();
  SessionSummary expected;
  expected.session_id = "2026-03-14_09-12-03";
  expected.generated_at_unix_seconds = 1773479523;
  expected.produced_by = {"laptop", "ollama", "llama3"};
  expected.structured.tldr = "We agreed on the plan.";
  expected.structured.action_items = {{"Send notes", "Ana", "Friday"}, {"Book room", {}, {}}};
  expected.structured.decisions = {"Ship in May"};
  expected.structured.key_topics = {"budget", "timeline"};
  expected.chapters = {{"Intro", 0u, "Greetings"}, {"Budget", {}, {}}};
  expected.markdown = "# Plan\n\n- Ship in May";
  expected.skipped = {{60000, 90000}};
  expected.turn_count = 42;
  expected.source_inputs_hash = "ab12";
  expected.language = "en";
  EXPECT_EQ(*summary, expected);
  EXPECT_EQ(serialize_session_summary(expected), golden("summary.compact.json"));
}

}  // namespace
}  // namespace tamsu::records
