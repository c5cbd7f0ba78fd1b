#include "tamsu/sessions/dedup_pass.hpp"

#include <fstream>

#include "session_fixtures.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::sessions {
namespace {

using namespace testing;  // NOLINT
using records::TranscriptTrack;

struct DedupPassFixture : ::testing::Test {
  tamsu::testing::TempDir profile;
  fs::path folder = profile / "s-1";

  void SetUp() override {
    // Chunks 1 and 2 last five minutes each, so chunk 3 starts at 600 s.
    chunked_manifest(folder, "s-1", {{1, 300}, {2, 300}, {3, 5}});
    using tamsu::testing::joined;
    using tamsu::testing::tone;
    using tamsu::testing::zeros;
    tamsu::testing::write_wav(folder / "chunks/0003/mic.wav",
                              joined({zeros(1), tone(1.5), zeros(2.5)}));
    tamsu::testing::write_wav(folder / "chunks/0003/system.wav", zeros(5));
    records::SessionTranscript transcript;
    transcript.session_id = "s-1";
    transcript.provider = "whisper_local";
    transcript.transcribed_at_unix_seconds = 1700000123;
    records::ChunkTranscript chunk;
    chunk.chunk_index = 3;
    records::Segment said = seg(1000, 2500, "this is shit work");
    said.words = {
        {"this", 1000, 1200}, {"is", 1200, 1400}, {"shit", 1400, 1800}, {"work", 1800, 2500}};
    chunk.tracks.push_back({TranscriptTrack::Mic, "chunks/0003/mic.wav", {said}});
    chunk.tracks.push_back({TranscriptTrack::System, "chunks/0003/system.wav", {}});
    transcript.chunks.push_back(chunk);
    write_transcript_file(folder / "transcript.json", transcript);
  }

  std::vector<std::string> metrics_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(folder / "metrics.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(DedupPassFixture, WritesTheMaskedCopyAndKeepsTheSource) {
  auto stats = dedup_session(folder, "s-1", {profile.path(), false});
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(*stats, (DedupStats{0, 1}));
  const auto source = read_transcript_file(folder / "transcript.json");
  const auto dedup = read_transcript_file(folder / "transcript.dedup.json");
  EXPECT_EQ(source.chunks[0].tracks[0].segments[0].text, "this is shit work");
  EXPECT_EQ(dedup.chunks[0].tracks[0].segments[0].text, "this is s*** work");
  EXPECT_EQ(dedup.chunks[0].tracks[0].segments[0].words[2].text, "s***");
  EXPECT_EQ(dedup.source_transcribed_at_unix_seconds, 1700000123);
  auto markdown = read_session_markdown(folder, MarkdownMode::NonBlank);
  ASSERT_TRUE(markdown);
  EXPECT_NE(markdown->find("s***"), std::string::npos);
  EXPECT_EQ(markdown->find("shit"), std::string::npos);
  // Metrics only where live speaker names are on.
  EXPECT_FALSE(fs::exists(folder / "metrics.jsonl"));
}

TEST_F(DedupPassFixture, GateEventsOnTheSessionTimeline) {
  ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), true}));
  const auto lines = metrics_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"kind\":\"energy_gate\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"end_ms\":602500"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"t_ms\":601000"), std::string::npos) << lines[1];
}

TEST_F(DedupPassFixture, SpeakerLabelsSurviveARerun) {
  ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
  auto diarized = read_transcript_file(folder / "transcript.dedup.json");
  diarized.chunks[0].tracks[0].segments[0].speaker_id = 2;
  diarized.chunks[0].tracks[0].segments[0].split_group = 5;
  write_transcript_file(folder / "transcript.dedup.json", diarized);
  ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
  const auto again = read_transcript_file(folder / "transcript.dedup.json");
  EXPECT_EQ(again.chunks[0].tracks[0].segments[0].speaker_id, 2u);
  EXPECT_EQ(again.chunks[0].tracks[0].segments[0].split_group, 5u);
}

TEST_F(DedupPassFixture, Failures) {
  EXPECT_EQ(dedup_session(profile / "none", "none", {profile.path()}).error(),
            SessionError::of(SessionError::Kind::SessionNotFound, "none"));
  write_bytes(folder / "transcript.json", "{");
  EXPECT_EQ(dedup_session(folder, "s-1", {profile.path()}).error().kind,
            SessionError::Kind::Config);
  fs::remove(folder / "transcript.json");
  EXPECT_EQ(dedup_session(folder, "s-1", {profile.path()}).error().kind, SessionError::Kind::Io);
  EXPECT_FALSE(fs::exists(folder / "transcript.dedup.json"));
}

}  // namespace
}  // namespace tamsu::sessions
