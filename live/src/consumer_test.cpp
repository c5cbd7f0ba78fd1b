/*
 * Feeds scripted recognizer events through the transcript consumer and checks what comes out: the
 * lines on disk, the events for the interface, the failure count and the log. Each test gets its
 * own session folder, and a writer, echo pool and event channel that its consumer runs share.
 * Order therefore matters: the system track has to be consumed before the microphone, because a
 * microphone line is judged against the system finals already pooled.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "live_session_fixture.hpp"
#include "stages.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::live {
namespace {

namespace fs = std::filesystem;
using providers_local::FinalEvent;
using providers_local::StreamEvent;
using testing::segment;

class ConsumerTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart, and remove_all clears what an earlier
  // run with the same id left behind. A session that fails to open ends the test here, before its
  // body could use a null writer_.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("live-consumer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    writer_ = testing::open_live_session(dir_, clock_);
    ASSERT_TRUE(writer_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With no history the energy check is skipped, and far_end_history stays null unless a test sets
  // it, so echo is then judged by time and text alone. The returned context points at clock_ and
  // must not outlive the fixture.
  ConsumerContext context(Track track, std::shared_ptr<LevelHistory> history = nullptr) {
    ConsumerContext c;
    c.track = track;
    c.offset = std::make_shared<TrackOffset>(0);
    c.label = std::make_shared<EngineLabel>();
    c.label->engine = "scripted";
    c.label->model = "m";
    c.behind = std::make_shared<FallingBehindWindow>();
    c.history = std::move(history);
    c.writer = writer_;
    c.echo_pool = pool_;
    c.app_events = events_.first;
    c.clock = &clock_;
    return c;
  }

  // Queues the whole script, then drops the only sender: the consumer drains the queue, receives
  // nothing more and leaves its loop. Without the reset it would wait for another event and
  // run_to_end would not return.
  void consume(ConsumerContext c, std::vector<StreamEvent> events) {
    auto [tx, rx] = runtime::unbounded_channel<StreamEvent>();
    for (auto& e : events) ASSERT_TRUE(tx.try_send(std::move(e)));
    tx.reset();
    testing::run_to_end(
        consume_transcript_events(std::move(rx), std::move(c), runtime::CancellationToken::none()));
  }

  // A failed read looks the same as an empty transcript, so check the size before indexing the
  // result.
  std::vector<records::LiveTranscriptLine> lines() {
    auto read = records::read_live_transcript_file(dir_ / "live_transcript.jsonl");
    return read ? *read : std::vector<records::LiveTranscriptLine>{};
  }

  fs::path dir_;
  common::FakeClock clock_;
  std::shared_ptr<LiveTranscriptWriter> writer_;
  std::shared_ptr<EchoPool> pool_ = std::make_shared<EchoPool>();
  // Nothing drains this channel while consume runs, so its capacity has to cover the segments a
  // test sends.
  std::pair<runtime::Sender<recording::LiveEvent>, runtime::Receiver<recording::LiveEvent>>
      events_ = runtime::bounded_channel<recording::LiveEvent>(256);
};

// The pooled line ends at 12000 and the time slack is 2000 ms, so it is a candidate only for
// microphone lines starting by 14000. The one at 10300 is compared with it and dropped; those at
// 31000 and 40000 find no candidate at all.
TEST_F(ConsumerTest, PooledSystemEchoOnTheMicIsNotWritten) {
  consume(context(Track::System),
          {FinalEvent{segment("we should ship the release on friday", 10000, 12000)}});
  consume(context(Track::Mic),
          {FinalEvent{segment("we should ship the release on friday", 10300, 12300)},
           FinalEvent{segment("Ship it friday", 31000, 32000)},  // three words: never echo
           FinalEvent{segment("we should ship the release on friday", 40000, 42000)}});  // > 20 s
  const auto written = lines();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].track, Track::System);
  EXPECT_EQ(written[1].text, "Ship it friday");
  EXPECT_EQ(written[2].start_ms, 40000u);
  EXPECT_TRUE(written[2].final);
}

// The user's own words that the far end used before are no echo when they
// come in another order, or while the far end is silent; an echo the
// recogniser heard a word of wrongly still is one.
TEST_F(ConsumerTest, MicRepeatingTheFarEndIsEchoOnlyInOrderWhileItSpeaks) {
  // The far end speaks from 10 s to 12.5 s and again from 20 s to 22 s.
  auto far_end = std::make_shared<LevelHistory>();
  for (std::uint64_t ms = 0; ms < 30000; ms += 100) {
    const bool speaking = (ms >= 10000 && ms < 12500) || (ms >= 20000 && ms < 22000);
    far_end->push(ms, speaking ? 0.3f : 0.002f);
  }
  consume(context(Track::System),
          {FinalEvent{segment("I think we should wait", 10000, 11200)},
           FinalEvent{segment("we should ship the release on friday", 11200, 12500)},
           FinalEvent{segment("so wait, we think we should", 20000, 22000)}});
  struct Case {
    const char* text;
    std::uint32_t start_ms;
    std::uint32_t end_ms;
    bool echo;
  };
  // The far end counts as silent when it lacks speech from 500 ms before the line to 1000 ms after
  // it. The line at 13200 is still close enough to the first pooled one (11200 + 2000 = 13200), so
  // only the silence over 12700..15400 saves it. The line at 20500 overlaps speech, but only the
  // third pooled line is near it in time, and its word order differs.
  const std::vector<Case> cases = {
      {"I think we should wait", 10100, 11300, true},               // the echo itself
      {"we should sip the release on friday", 11300, 12600, true},  // heard a word wrong
      {"I think we should wait", 13200, 14400, false},              // said after, far end quiet
      {"I think we should wait", 17000, 18200, false},              // said seconds after
      {"I think we should wait", 20500, 21700, false},              // another order
  };
  auto mic = context(Track::Mic);
  mic.far_end_history = far_end;
  std::vector<StreamEvent> said;
  for (const Case& c : cases) said.push_back(FinalEvent{segment(c.text, c.start_ms, c.end_ms)});
  consume(std::move(mic), std::move(said));
  std::vector<std::uint32_t> kept;
  for (const auto& line : lines())
    if (line.track == Track::Mic) kept.push_back(line.start_ms);
  std::vector<std::uint32_t> expected;
  for (const Case& c : cases)
    if (!c.echo) expected.push_back(c.start_ms);
  EXPECT_EQ(kept, expected);
}

// Speech energy is looked for from a line's start to a second after its
// end: Whisper places the first words of a window up to the second of
// silence the window keeps before them ahead of their sound.
TEST_F(ConsumerTest, FinalWithoutSpeechEnergyIsDropped) {
  auto history = std::make_shared<LevelHistory>();
  // The windows searched are 1000..2500, 2500..3900, 3000..4200 and 4000..5500. The second stops
  // just short of the sound at 4000, while the third reaches it through the added second.
  for (std::uint64_t ms = 0; ms < 6000; ms += 100) {
    const bool loud = ms == 1000 || ms == 1100 || (ms >= 4000 && ms <= 4200);
    history->push(ms, ms == 1000 ? 0.0125f : (loud ? 0.5f : 0.001f));
  }
  consume(context(Track::Mic, history),
          {FinalEvent{segment("only two loud buckets here", 1000, 1500)},
           FinalEvent{segment("more than a second before", 2500, 2900)},
           FinalEvent{segment("a second before its sound", 3000, 3200)},
           FinalEvent{segment("three loud buckets here", 4000, 4500)}});
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].text, "a second before its sound");
  EXPECT_EQ(written[1].text, "three loud buckets here");
}

TEST_F(ConsumerTest, FailedAppendIsCountedAndWarnedOnceWithoutItsWords) {
  // Replaces the real write, so each append takes the failure path while the manifest and metrics
  // are still written to disk.
  writer_->write_line = [](const records::LiveTranscriptLine&) {
    return std::expected<void, syncsafe::IoError>(std::unexpected(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::StorageFull, "disk full")));
  };
  log::Capture logs;
  consume(context(Track::Mic), {FinalEvent{segment("confidential merger details", 0, 900)},
                                FinalEvent{segment("confidential merger again", 1000, 1900)}});
  EXPECT_EQ(writer_->failures(), 2u);
  auto manifest = recording::load_session_manifest(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(recording::live_append_failures(manifest->manifest), 2u);
  // clock_ does not move between the two failures, so the limiter holds back the second warning;
  // both are still counted.
  EXPECT_EQ(logs.count_containing("was not written"), 1);
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("confidential"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("merger"), std::string::npos) << record.message;
  }
  // Read the metrics only after this release, or records may still be on their way to the file.
  // writer_ is null from here on, which is why failures() is checked earlier.
  writer_.reset();  // the metrics writer drains as it goes
  std::ifstream metrics(dir_ / "metrics.jsonl");
  std::vector<std::string> failures;
  for (std::string line; std::getline(metrics, line);) {
    EXPECT_EQ(line.find("merger"), std::string::npos) << line;
    if (line.find("\"live_append_failure\"") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u);
  // Each record carries the running total, not a count of its own.
  EXPECT_NE(failures[1].find("\"failures\":2"), std::string::npos) << failures[1];
  EXPECT_NE(failures[1].find("\"track\":\"mic\""), std::string::npos) << failures[1];
  // Still shown live: the interface gets the line.
  int segments = 0;
  while (auto event = events_.second.try_recv()) segments += event->name == "transcript:segment";
  EXPECT_EQ(segments, 2);
}

// A run that let heard speech go without a final leaves a hole: the live
// transcript with it is never promoted.
TEST_F(ConsumerTest, SpeechARunLetGoIsCountedAsAHole) {
  // The lost span writes no line but raises the same counter as a failed append, so one line and
  // one failure are expected.
  consume(context(Track::Mic),
          {FinalEvent{segment("before it", 0, 900)}, providers_local::LostSpeechEvent{1000, 2000}});
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(writer_->failures(), 1u);
  auto manifest = recording::load_session_manifest(dir_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(recording::live_append_failures(manifest->manifest), 1u);
}

TEST_F(ConsumerTest, OffsetSaturatesAndInterimsCarryNoWords) {
  auto c = context(Track::System);
  c.offset->store(5000);
  // Adding the 5000 ms offset would wrap the start round to 4704; it is held at 4294967295
  // instead, as are the end and the word times.
  records::Segment interim = segment("hello there", 4294967000u, 4294967200u);
  interim.words = {{"hello", 4294967000u, 4294967100u}, {"there", 4294967100u, 4294967200u}};
  records::Segment final_segment = interim;
  consume(std::move(c), {providers_local::InterimEvent{interim}, FinalEvent{final_segment}});
  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].kind, records::LiveLineKind::Interim);
  EXPECT_TRUE(written[0].words.empty());
  EXPECT_EQ(written[0].start_ms, 4294967295u);
  EXPECT_EQ(written[1].words.size(), 2u);
  EXPECT_EQ(written[1].end_ms, 4294967295u);
}

}  // namespace
}  // namespace tamsu::live
