#include "tamsu/sessions/dedup_pass.hpp"

#include <fstream>
#include <functional>

#include "session_fixtures.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sessions/polish_pass.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/summarize/fake_chat_transport.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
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

// Diarization had split the segment where the speaker changed: a rerun
// starts from the unsplit transcript and must split it there again, not
// give the first speaker's words to the second.
TEST_F(DedupPassFixture, SplitSpeakersSurviveARerun) {
  ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
  auto diarized = read_transcript_file(folder / "transcript.dedup.json");
  auto& segments = diarized.chunks[0].tracks[0].segments;
  ASSERT_EQ(segments.size(), 1u);
  records::Segment first = seg(1000, 1400, "this is");
  first.words = {{"this", 1000, 1200}, {"is", 1200, 1400}};
  first.speaker_id = 1;
  first.split_group = 0;
  records::Segment second = seg(1400, 2500, "s*** work");
  second.words = {{"s***", 1400, 1800}, {"work", 1800, 2500}};
  second.speaker_id = 2;
  second.split_group = 0;
  segments = {first, second};
  write_transcript_file(folder / "transcript.dedup.json", diarized);

  ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
  const auto again = read_transcript_file(folder / "transcript.dedup.json");
  const auto& pieces = again.chunks[0].tracks[0].segments;
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].text, "this is");
  EXPECT_EQ(pieces[0].speaker_id, 1u);
  EXPECT_EQ(pieces[1].text, "s*** work");
  EXPECT_EQ(pieces[1].speaker_id, 2u);
  EXPECT_EQ(pieces[0].split_group, pieces[1].split_group);
  EXPECT_TRUE(pieces[0].split_group.has_value());
  EXPECT_EQ(pieces[0].start_ms, 1000u);
  EXPECT_EQ(pieces[1].end_ms, 2500u);
}

// A polish the user ran stays on a rerun that makes the same segment again;
// a segment the rerun makes differently (other audio tightens its bounds,
// another transcription) takes the rerun's text, as a first run gives it.
TEST_F(DedupPassFixture, PolishSurvivesARerunOfTheSameSegmentOnly) {
  const std::vector<std::string> polished = {"This is s*** work.", "See you then."};
  struct Case {
    const char* name;
    std::function<void()> change;
    // Which of the two segments keep their polish.
    std::vector<bool> kept;
  };
  const std::vector<Case> cases = {
      {"same inputs", [] {}, {true, true}},
      {"speech later in the microphone's audio",
       [this] {
         tamsu::testing::write_wav(
             folder / "chunks/0003/mic.wav",
             tamsu::testing::joined({tamsu::testing::zeros(2), tamsu::testing::tone(0.5),
                                     tamsu::testing::zeros(2.5)}));
       },
       {false, true}},
      {"new transcription",
       [this] {
         auto source = read_transcript_file(folder / "transcript.json");
         source.transcribed_at_unix_seconds += 60;
         source.edited_at_unix_seconds.reset();
         write_transcript_file(folder / "transcript.json", source);
       },
       {false, false}},
  };
  const auto texts = [](const records::SessionTranscript& transcript) {
    std::vector<std::string> out;
    for (const auto& track : transcript.chunks.at(0).tracks)
      for (const auto& segment : track.segments) out.push_back(segment.text);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The far side answers, so the pass weighs the microphone's audio.
    auto source = read_transcript_file(folder / "transcript.json");
    source.chunks[0].tracks[1].segments = {seg(3500, 4500, "see you then")};
    write_transcript_file(folder / "transcript.json", source);
    fs::remove(folder / "transcript.dedup.json");
    ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
    summarize::FakeChatTransport model;
    model.set_responder([&](const summarize::FakeChatTransport::Call&) {
      json::JsonValue::List list;
      for (const auto& text : polished) list.emplace_back(text);
      return json::JsonValue(json::JsonValue::Object{{"cleaned", std::move(list)}});
    });
    auto stats = polish_session(folder, "s-1", model, {});
    ASSERT_TRUE(stats) << stats.error().text;
    ASSERT_EQ(stats->segments_polished, 2u);

    c.change();
    ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
    const auto again = read_transcript_file(folder / "transcript.dedup.json");
    auto markdown = read_session_markdown(folder, MarkdownMode::NonBlank);
    ASSERT_TRUE(markdown);
    // What a run without the polished copy makes of the same inputs.
    fs::remove(folder / "transcript.dedup.json");
    ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path(), false}));
    const auto raw = texts(read_transcript_file(folder / "transcript.dedup.json"));
    const auto got = texts(again);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(raw.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i], c.kept[i] ? polished[i] : raw[i]) << i;
      EXPECT_NE(raw[i], polished[i]);
      EXPECT_EQ(markdown->find(polished[i]) != std::string::npos, c.kept[i]) << *markdown;
    }
  }
}

TEST_F(DedupPassFixture, Failures) {
  EXPECT_EQ(dedup_session(profile / "none", "none", {profile.path()}).error(),
            SessionError::of(SessionError::Kind::SessionNotFound, "none"));
  write_bytes(folder / "transcript.json", "{");
  EXPECT_EQ(dedup_session(folder, "s-1", {profile.path()}).error().kind,
            SessionError::Kind::Config);
  fs::remove(folder / "transcript.json");
  EXPECT_EQ(dedup_session(folder, "s-1", {profile.path()}).error(),
            SessionError::of(SessionError::Kind::Config, std::string(kNoTranscriptYetText)));
  fs::create_directory(folder / "transcript.json");
  EXPECT_EQ(dedup_session(folder, "s-1", {profile.path()}).error().kind, SessionError::Kind::Io);
  EXPECT_FALSE(fs::exists(folder / "transcript.dedup.json"));
}

// The session is deleted as a pass starts to read its transcript: the pass
// ends as the session gone, not as the read of a file that went with it,
// and writes nothing.
TEST_F(DedupPassFixture, ASessionDeletedAsAPassReadsItIsNotFound) {
  struct Case {
    const char* file;
    std::function<Result<void>()> run;
  };
  summarize::FakeChatTransport model;
  const Case cases[] = {
      {"transcript.json",
       [&]() -> Result<void> {
         auto ran = dedup_session(folder, "s-1", {profile.path()});
         if (!ran) return std::unexpected(ran.error());
         return {};
       }},
      {"transcript.dedup.json",
       [&]() -> Result<void> {
         auto ran = polish_session(folder, "s-1", model, {});
         if (!ran) return std::unexpected(ran.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SetUp();
    ASSERT_TRUE(dedup_session(folder, "s-1", {profile.path()}));
    syncsafe::testing::LateEntry deleting(
        folder / c.file,
        [&] {
          auto lifecycle = recording::lock_session_lifecycle();
          fs::remove_all(folder);
        },
        syncsafe::testing::LateEntry::At::FileRead);
    auto ran = c.run();
    ASSERT_TRUE(deleting.fired());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), SessionError::of(SessionError::Kind::SessionNotFound, "s-1"));
    EXPECT_FALSE(fs::exists(folder));
  }
  EXPECT_TRUE(model.calls().empty());
}

// On a machine that keeps metrics the pass writes its gate lines without
// the lifecycle lock. The session is deleted as the library's deletion
// does it once the pass has read the transcript: those lines come after
// the deletion, and the folder they were meant for must not come back,
// nor the session show in the library again.
TEST_F(DedupPassFixture, MetricsOfASessionDeletedDuringThePassBringNoFolderBack) {
  const fs::path root = profile.path();
  syncsafe::testing::LateEntry deleting(
      folder / "manifest.json",
      [&] {
        auto lifecycle = recording::lock_session_lifecycle();
        EXPECT_TRUE(remove_session_dir(root, folder));
      },
      syncsafe::testing::LateEntry::At::FileRead);
  log::Capture capture;
  auto ran = dedup_session(folder, "s-1", {profile.path(), true});
  ASSERT_TRUE(deleting.fired());
  // The gate's metrics were written after the deletion, and found no folder.
  EXPECT_EQ(capture.count_containing("flight recorder open failed ("), 1);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), SessionError::of(SessionError::Kind::SessionNotFound, "s-1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  auto listed = list_session_dirs(root);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  for (const fs::directory_entry& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
}

// A clock that runs an edit of the session the first time the pass reads
// the wall time, which it does between reading transcript.json and writing
// its result.
class EditingClock : public common::Clock {
 public:
  explicit EditingClock(std::function<void()> edit) : edit_(std::move(edit)) {}
  std::chrono::system_clock::time_point wall_now() const override {
    if (edit_) std::exchange(edit_, {})();
    return common::real_clock().wall_now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return common::real_clock().monotonic_now();
  }
  std::chrono::seconds utc_offset(std::chrono::system_clock::time_point at) const override {
    return common::real_clock().utc_offset(at);
  }
  bool edited() const { return !edit_; }

 private:
  mutable std::function<void()> edit_;
};

// A cut that lands while the pass works must not be undone by the pass's
// write: the deduplicated transcript never names a chunk the session no
// longer has.
TEST(DedupPass, ACutWhileThePassWorksIsNotUndone) {
  tamsu::testing::TempDir root;
  const fs::path folder = root / "tamsu-1";
  struct Edit {
    const char* name;
    std::function<bool()> run;
  };
  const std::vector<Edit> edits = {
      {"truncation",
       [&] {
         return truncate_session({folder, "tamsu-1", {}}, 10'000).has_value();
       }},
      {"split",
       [&] {
         return split_session({folder, "tamsu-1", {}}, 10'000).has_value();
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    for (const fs::path& session : list_session_dirs(root.path()).value_or(std::vector<fs::path>{}))
      fs::remove_all(session);
    // Two 20 s chunks: the microphone speaks while the far end is quiet,
    // then the far end plays, so the pass measures the speech level.
    chunked_manifest(folder, "tamsu-1", {{1, 20}, {2, 20}});
    records::SessionTranscript transcript;
    transcript.session_id = "tamsu-1";
    for (std::uint32_t index : {1u, 2u}) {
      const std::string dir = fmt::format("chunks/{:04}/", index);
      using tamsu::testing::joined;
      using tamsu::testing::tone;
      using tamsu::testing::zeros;
      tamsu::testing::write_wav(folder / (dir + "mic.wav"), joined({tone(10), zeros(10)}));
      tamsu::testing::write_wav(folder / (dir + "system.wav"), joined({zeros(10), tone(10)}));
      records::ChunkTranscript chunk;
      chunk.chunk_index = index;
      chunk.tracks.push_back({TranscriptTrack::Mic,
                              dir + "mic.wav",
                              {seg(1000, 3000, fmt::format("chunk {} opens", index))}});
      chunk.tracks.push_back({TranscriptTrack::System, dir + "system.wav", {}});
      transcript.chunks.push_back(chunk);
    }
    write_transcript_file(folder / "transcript.json", transcript);
    ASSERT_TRUE(dedup_session(folder, "tamsu-1", {root.path(), false}));

    bool edited = false;
    const EditingClock clock([&] { edited = edit.run(); });
    auto pass = dedup_session(folder, "tamsu-1", {root.path(), false, clock});
    ASSERT_TRUE(clock.edited()) << "the pass did not reach the edit";
    ASSERT_TRUE(edited);
    EXPECT_FALSE(pass) << "the pass wrote over the edit";
    for (const char* name : {"transcript.json", "transcript.dedup.json"}) {
      const records::SessionTranscript now = read_transcript_file(folder / name);
      ASSERT_EQ(now.chunks.size(), 1u) << name;
      EXPECT_EQ(now.chunks[0].chunk_index, 1u) << name;
    }
  }
}

}  // namespace
}  // namespace tamsu::sessions
