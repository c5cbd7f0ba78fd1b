#include "tamsu/transcript/markdown.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::transcript {
namespace {

using records::Segment;
using records::TranscriptTrack;

Segment seg(std::uint32_t start, std::uint32_t end, std::string text,
            std::optional<std::uint32_t> speaker = std::nullopt) {
  Segment segment;
  segment.start_ms = start;
  segment.end_ms = end;
  segment.text = std::move(text);
  segment.speaker_id = speaker;
  return segment;
}

records::TrackTranscript track(TranscriptTrack kind, std::vector<Segment> segments) {
  records::TrackTranscript t;
  t.track = kind;
  t.segments = std::move(segments);
  return t;
}

records::ChunkTranscript chunk(std::uint32_t index, std::vector<records::TrackTranscript> tracks) {
  records::ChunkTranscript c;
  c.chunk_index = index;
  c.tracks = std::move(tracks);
  return c;
}

records::SessionTranscript session(std::vector<records::ChunkTranscript> chunks) {
  records::SessionTranscript t;
  t.session_id = "tamsu-1700000000";
  t.provider = "whisper_local";
  t.model = "ggml-base.en";
  t.chunks = std::move(chunks);
  return t;
}

const std::string kHeader =
    "# Transcript: tamsu-1700000000\n_Provider: whisper_local (ggml-base.en)_\n\n";

// whisper-tiny's segments for a man saying "Well done, everyone. So far the
// launch is on time. Like I said, right now we need more testers. Okay.
// Right. So, what next?": the sentences keep their first words; only the
// fillers go.
TEST(Markdown, SentencesKeepTheirFirstWords) {
  const auto t = session(
      {chunk(1, {track(TranscriptTrack::Mic,
                       {seg(540, 2720, "Well done, everyone."),
                        seg(2720, 5760, "So far the launch is on time, like I said."),
                        seg(5760, 7600, "Right now we need more testers."),
                        seg(7820, 9240, "Okay, right."), seg(9240, 11160, "So, what next?")})})});
  EXPECT_EQ(render_transcript_markdown(t, {}, {}),
            kHeader +
                "## Chunk 1\n\n[00:00:00] **Me**: Well done, everyone. So far the launch is on "
                "time, like I said. Right now we need more testers.\n\n[00:00:09] **Me**: What "
                "next?\n\n");
}

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(TAMSU_TRANSCRIPT_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Three chunks, the middle one cleaning to nothing; microphone speakers 3
// and 5 and system speaker 7 lettered, speaker 9 named, and segments without
// a speaker; Chinese and Thai turns.
records::SessionTranscript golden_transcript() {
  return session({
      chunk(0, {track(TranscriptTrack::MicAec, {seg(1000, 2500, "I think we should", 3),
                                                seg(40000, 41000, "move the launch.", 3),
                                                seg(42000, 43000, "Um, what about Friday?", 5)}),
                track(TranscriptTrack::System,
                      {seg(1500, 3000, "Sounds good.", 7), seg(3500, 4000, "Sounds good.", 7),
                       seg(7000, 8000, "Uh, fine by me.")})}),
      chunk(1, {track(TranscriptTrack::MicAec, {seg(0, 500, "Um.")}),
                track(TranscriptTrack::System, {seg(100, 900, "Uh, okay.")})}),
      chunk(2, {track(TranscriptTrack::Mic,
                      {seg(0, 1000, "\u4F60\u597D"), seg(1200, 2000, "\u4E16\u754C\u3002"),
                       seg(5000, 6000, "Let's wrap up."), seg(8500, 9000, "Next item.")}),
                track(TranscriptTrack::System,
                      {seg(500, 1500, "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", 9),
                       seg(1600, 2000, "\u0E04\u0E23\u0E31\u0E1A", 9)})}),
  });
}

TEST(RenderTranscriptMarkdown, GoldenSessionAndChunkMode) {
  const auto transcript = golden_transcript();
  const std::map<std::uint32_t, std::string> names = {{9, "Dana"}};
  EXPECT_EQ(render_transcript_markdown(transcript, {{0, 0}, {1, 300000}, {2, 600000}}, names),
            read_file("markdown_session.md"));
  EXPECT_EQ(render_transcript_markdown(transcript, {}, names), read_file("markdown_chunks.md"));
}

TEST(RenderTranscriptMarkdown, EmptyTranscriptAndEmptyChunk) {
  EXPECT_EQ(render_transcript_markdown(session({}), {}, {}), kHeader);
  const auto only_fillers =
      session({chunk(4, {track(TranscriptTrack::Mic, {seg(0, 1, "Um.")}),
                         track(TranscriptTrack::System, {seg(0, 1, "Uh, okay.")})})});
  EXPECT_EQ(render_transcript_markdown(only_fillers, {}, {}), kHeader + "## Chunk 4\n\n\n");
}

TEST(RenderTranscriptMarkdown, LettersForUnnamedSpeakers) {
  // A single microphone speaker is the user: "Me"; system ids are lettered.
  const auto one_mic =
      session({chunk(0, {track(TranscriptTrack::Mic, {seg(0, 1000, "Hello.", 3)}),
                         track(TranscriptTrack::System, {seg(2000, 3000, "Hi.", 7)})})});
  EXPECT_EQ(render_transcript_markdown(one_mic, {}, {}),
            kHeader + "## Chunk 0\n\n[00:00:00] **Me**: Hello.\n[00:00:02] **Person A**: Hi.\n\n");

  // Twenty-seven ids: the twenty-sixth and twenty-seventh share Z. A name
  // (even an empty one) takes no letter.
  std::vector<Segment> segments;
  for (std::uint32_t id = 0; id < 28; ++id) {
    segments.push_back(seg(id * 10000, id * 10000 + 500, "Hello.", id));
  }
  const auto many = session({chunk(0, {track(TranscriptTrack::System, segments)})});
  const std::string out = render_transcript_markdown(many, {}, {{0, ""}});
  EXPECT_NE(out.find("[00:00:00] ****: Hello.\n"), std::string::npos);
  EXPECT_NE(out.find("[00:00:10] **Person A**: Hello.\n"), std::string::npos);
  EXPECT_NE(out.find("[00:04:10] **Person Y**: Hello.\n"), std::string::npos);
  EXPECT_NE(out.find("[00:04:20] **Person Z**: Hello.\n\n[00:04:30] **Person Z**: Hello.\n"),
            std::string::npos);
}

TEST(RenderTranscriptMarkdown, TurnsJoinWhileTheTextRunsOn) {
  const auto transcript = session({chunk(
      0, {track(TranscriptTrack::Mic,
                {// No sentence end: joins whatever the time, without a new capital.
                 seg(0, 1500, "I think we should"), seg(40000, 41000, "um, move the launch."),
                 // Ends a sentence: a close segment of the same speaker joins.
                 seg(41500, 42000, "Really."), seg(42100, 42500, "Truly."),
                 // Three sentences: the turn is full.
                 seg(43000, 43500, "Fine, so."),
                 // The same text twice in one turn is written once.
                 seg(44000, 44500, "Sounds good."), seg(45000, 45500, "Sounds good."),
                 // 2.5 s after the turn's end: a new line.
                 seg(48000, 48500, "Next item.")})})});
  EXPECT_EQ(render_transcript_markdown(transcript, {}, {}),
            kHeader +
                "## Chunk 0\n\n"
                "[00:00:00] **Me**: I think we should move the launch. Really. Truly.\n\n"
                "[00:00:43] **Me**: Fine, so. Sounds good.\n\n"
                "[00:00:48] **Me**: Next item.\n\n");
}

TEST(RenderTranscriptMarkdown, SessionModeOrdersAcrossChunks) {
  // Chunk 0's second line lies after chunk 1's first on the session
  // timeline.
  const auto transcript =
      session({chunk(0, {track(TranscriptTrack::Mic,
                               {seg(0, 500, "First."), seg(12000, 12500, "Late line.")})}),
               chunk(1, {track(TranscriptTrack::System, {seg(0, 500, "Other side.")})})});
  EXPECT_EQ(
      render_transcript_markdown(transcript, {{0, 0}, {1, 10000}}, {}),
      kHeader +
          "## Chunk 0\n\n[00:00:00] **Me**: First.\n\n"
          "## Chunk 1\n\n[00:00:10] **Them**: Other side.\n[00:00:12] **Me**: Late line.\n\n");
  // One offset missing: chunk by chunk, each line under its own chunk.
  EXPECT_EQ(render_transcript_markdown(transcript, {{0, 0}}, {}),
            kHeader +
                "## Chunk 0\n\n[00:00:00] **Me**: First.\n\n[00:00:12] **Me**: Late line.\n\n"
                "## Chunk 1\n\n[00:00:00] **Them**: Other side.\n\n");
}

TEST(RenderTranscriptMarkdown, ClockTimes) {
  const auto transcript =
      session({chunk(0, {track(TranscriptTrack::Mic, {seg(3723456, 3724000, "One."),
                                                      seg(360000000, 360000500, "Two.")})})});
  const std::string out = render_transcript_markdown(transcript, {}, {});
  EXPECT_NE(out.find("[01:02:03] **Me**: One.\n"), std::string::npos);
  EXPECT_NE(out.find("[100:00:00] **Me**: Two.\n"), std::string::npos);
  // Offsets saturate rather than wrap.
  const std::string late = render_transcript_markdown(transcript, {{0, 4294967000U}}, {});
  EXPECT_NE(late.find("[1193:02:47] **Me**: One."), std::string::npos);
}

// A turn is one line whatever its text or its speaker's name holds: a line
// break (an imported or polished text, a name typed with one) would let the
// text open lines of its own, a chunk heading among them. The Unicode line
// and paragraph separators end a line for the transcript tab's reading of
// the file (and for editors), which then lost the turn's time and speaker.
TEST(RenderTranscriptMarkdown, LineBreaksStayInsideTheirLine) {
  auto transcript = session({chunk(
      0, {track(TranscriptTrack::Mic,
                {seg(0, 1000, "First line\n## Chunk 9\r\nmore\rtext\u2028then\u2029end", 4)}),
          track(TranscriptTrack::System, {seg(2000, 3000, "Fine.")})})});
  transcript.model = "ggml-base.en\n# Forged";
  EXPECT_EQ(render_transcript_markdown(transcript, {}, {{4, "Ana\nBob\u2028Cy"}}),
            "# Transcript: tamsu-1700000000\n"
            "_Provider: whisper_local (ggml-base.en # Forged)_\n\n"
            "## Chunk 0\n\n"
            "[00:00:00] **Ana Bob Cy**: First line ## Chunk 9 more text then end\n"
            "[00:00:02] **Them**: Fine.\n\n");
}

TEST(JoinTurnText, SpacesExceptAroundScriptsWithoutThem) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Hello", "world", "Hello world"},
      {"\u4F60\u597D", "\u4E16\u754C", "\u4F60\u597D\u4E16\u754C"},
      {"Hello", "", "Hello"},
      {"", "world", "world"},
      {"OK", "\u3002", "OK\u3002"},
      {"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", "Bob", "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35Bob"},
      {"\uFF01", "a", "\uFF01a"},
      {"\U00020000", "b", "\U00020000b"},
      {"\u00E9", "\u00E9", "\u00E9 \u00E9"},
  };
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(join_turn_text(a, b), expected) << a << "|" << b;
  }
}

}  // namespace
}  // namespace tamsu::transcript
