#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live_session_fixture.hpp"
#include "stages.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::live {
namespace {

using std::chrono::seconds;

// One track task on a real runtime, its audio and events in the test's
// hands, time on a fake clock, its lines written to a session folder.
struct TrackTask {
  common::FakeClock clock;
  tamsu::testing::TempDir temp;
  // The manifest makes the session folder.
  std::filesystem::path dir = temp / "session";
  std::shared_ptr<LiveTranscriptWriter> writer;
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<runtime::Sender<TrackAudio>> audio;
  runtime::Receiver<recording::LiveEvent> events{nullptr};
  runtime::Receiver<std::monostate> done{nullptr};
  std::shared_ptr<FallingBehindWindow> behind = std::make_shared<FallingBehindWindow>();

  TrackTask(std::shared_ptr<providers_local::StreamingClient> primary,
            std::vector<std::shared_ptr<providers_local::StreamingClient>> fallbacks = {}) {
    writer = testing::open_live_session(dir, clock, false);
    rt = std::make_unique<runtime::Runtime>(
        *runtime::Runtime::create({.thread_name = "test-live", .worker_threads = 2}));
    auto [audio_tx, audio_rx] = runtime::unbounded_channel<TrackAudio>();
    auto [events_tx, events_rx] = runtime::bounded_channel<recording::LiveEvent>(256);
    auto [done_tx, done_rx] = runtime::unbounded_channel<std::monostate>();
    audio = std::move(audio_tx);
    events = std::move(events_rx);
    done = std::move(done_rx);
    TrackTaskContext c;
    c.track = Track::Mic;
    c.primary = std::move(primary);
    c.fallbacks = std::move(fallbacks);
    c.audio = std::move(audio_rx);
    c.consumer.offset = std::make_shared<TrackOffset>(0);
    c.consumer.label = std::make_shared<EngineLabel>();
    c.consumer.behind = behind;
    c.consumer.echo_pool = std::make_shared<EchoPool>();
    c.consumer.app_events = std::move(events_tx);
    c.consumer.clock = &clock;
    c.consumer.writer = writer;
    c.done = std::move(done_tx);
    c.runtime = rt.get();
    rt->spawn("track", [c = std::move(c)](runtime::CancellationToken token) mutable {
      return run_track_transcriber(std::move(c), token);
    });
  }
  ~TrackTask() { (void)rt->shutdown(seconds(2)); }

  // The holes the session's manifest counts in the live transcript.
  std::uint64_t holes() const {
    auto stored = recording::load_session_manifest(dir);
    return stored ? recording::live_append_failures(stored->manifest) : 999;
  }

  void block() {
    ASSERT_TRUE(audio->try_send(TrackAudio{providers_local::AudioFrame(320, 100), 1.0f}));
  }

  // Waits until the consumer has marked the window at the clock's time.
  bool behind_marked_now() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(behind->mutex);
        if (behind->first_behind && behind->last_behind == clock.monotonic_now()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::vector<std::string> received(std::size_t count) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto event = events.recv_timeout(seconds(5));
      if (!event) break;
      out.push_back(event->name + " " + event->payload_json);
    }
    return out;
  }
};

// What the interface is told of the microphone track's recognizer.
std::string live_error(std::string_view message) {
  return fmt::format(
      R"(transcript:segment {{"track":"mic","kind":{{"message":"{}","type":"error"}}}})", message);
}
std::string engine_switched(std::string_view model) {
  return fmt::format(R"(engine-switched {{"track":"mic","model":"{}"}})", model);
}

TEST(TrackTranscriber, FallingBehindForThreeMinutesDemotesAtTheNextBlock) {
  auto client = std::make_shared<testing::ScriptedClient>();
  client->behind_on_every_frame = true;
  log::Capture logs;
  TrackTask task(client);
  // Reported every 30 s: nothing happens for three minutes.
  for (int s = 0; s <= 150; s += 30) {
    task.block();
    ASSERT_TRUE(task.behind_marked_now()) << s;
    task.clock.advance(seconds(30));
  }
  EXPECT_EQ(task.events.try_recv().error().kind, runtime::ErrorKind::empty);
  task.block();  // the first block at 180 s
  EXPECT_EQ(task.received(2),
            (std::vector<std::string>{live_error(kLivePausedText), engine_switched("off")}));
  EXPECT_EQ(logs.count("live supervisor (mic): demoting to record-only — sustained falling-behind"),
            1);
  // Record-only: the audio is read until it ends, and the task ends then.
  task.block();
  EXPECT_FALSE(task.done.wait_closed(std::chrono::milliseconds(50)));
  task.audio.reset();
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  EXPECT_EQ(logs.count("live pipeline: client.run() for mic returned Ok(0 segments)"), 1);
  // The rest of the track is the batch pass's: a hole in the live transcript.
  EXPECT_EQ(task.holes(), 1u);
}

TEST(TrackTranscriber, AClientThatFailsAfterOutputIsRestartedOnce) {
  auto client = std::make_shared<testing::ScriptedClient>();
  client->events = {providers_local::InterimEvent{testing::segment("hello there friends", 0, 900)}};
  client->fail_later = "decoder crashed";
  log::Capture logs;
  TrackTask task(client);
  const auto interim = [](int start_ms, int end_ms) {
    return fmt::format(
        R"(transcript:segment {{"track":"mic","kind":{{"confidence":null,"end_ms":{},"start_ms":{},"text":"hello there friends","type":"interim"}}}})",
        end_ms, start_ms);
  };
  task.block();
  ASSERT_EQ(task.received(1), std::vector<std::string>{interim(0, 900)});
  task.block();  // the client fails on it
  // No final line yet: the restarted run hears both blocks again, its
  // output lands where the first run's did, and it fails on the second.
  // (Its line comes through the consumer, the stop from the task: in
  // either order.)
  auto told = task.received(3);
  std::ranges::sort(told);
  std::vector<std::string> expected{interim(0, 900), live_error(kLiveStoppedText),
                                    engine_switched("off")};
  std::ranges::sort(expected);
  EXPECT_EQ(told, expected);
  EXPECT_EQ(
      logs.count("live supervisor (mic): backend scripted failed (decoder crashed) → RestartSame"),
      1);
  EXPECT_EQ(
      logs.count("live supervisor (mic): backend scripted failed (decoder crashed) → RecordOnly"),
      1);
  task.audio.reset();
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  EXPECT_EQ(task.holes(), 1u);
}

TEST(TrackTranscriber, AClientThatThrowsFailsLikeOneThatReturnsAnError) {
  // Thrown on its first run: the fallback takes over; thrown there too:
  // record-only, the user told once, and the task still ends with its audio.
  auto primary = std::make_shared<testing::ScriptedClient>();
  primary->throw_with = "decoder threw";
  auto fallback = std::make_shared<testing::ScriptedClient>();
  fallback->model_name = "fallback";
  fallback->throw_with = "fallback threw";
  log::Capture logs;
  TrackTask task(primary, {fallback});
  task.block();
  EXPECT_EQ(
      task.received(4),
      (std::vector<std::string>{
          live_error("scripted failed to transcribe — switching to fallback."),
          engine_switched("fallback"), live_error(kLiveStoppedText), engine_switched("off")}));
  EXPECT_EQ(logs.count("live supervisor (mic): backend scripted failed (decoder threw) → TryNext"),
            1);
  task.block();
  task.audio.reset();
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  EXPECT_FALSE(task.events.try_recv().has_value());
  EXPECT_EQ(task.holes(), 1u);
}

TEST(TrackTranscriber, AFallbackPlacesItsLinesWhereItsAudioBegins) {
  auto primary = std::make_shared<testing::ScriptedClient>();
  primary->fail_later = "decoder crashed";  // on the second block, before any output
  auto fallback = std::make_shared<testing::ScriptedClient>();
  fallback->model_name = "fallback";
  records::Segment said = testing::segment("we ship on friday", 100, 1300);
  said.words = {{"we", 100, 300}, {"ship", 300, 600}, {"on", 600, 800}, {"friday", 800, 1300}};
  fallback->events = {providers_local::FinalEvent{said}};
  log::Capture logs;
  TrackTask task(primary, {fallback});
  task.block();
  task.block();
  EXPECT_EQ(task.received(2),
            (std::vector<std::string>{
                live_error("scripted failed to transcribe — switching to fallback."),
                engine_switched("fallback")}));
  // Without a final line of the primary's, the fallback hears the track
  // again from its start.
  task.block();
  EXPECT_EQ(
      task.received(1),
      std::vector<std::string>{
          R"(transcript:segment {"track":"mic","kind":{"confidence":null,"end_ms":1300,"start_ms":100,"text":"we ship on friday","type":"final"}})"});
  task.audio.reset();
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  // The fallback went on to the end: nothing is missing from the track.
  EXPECT_EQ(task.holes(), 0u);
}

// A recognizer that notes the first sample of every block each of its runs
// hears, says its line (the first run the first of `lines`, a later run the
// last) once it heard `final_after` blocks, and fails run r at its block
// `fail_at[r]` (counted from 1; runs past the list do not fail), or, for
// the first `fail_at_close` runs, when its audio ends.
class ListeningClient final : public providers_local::StreamingClient {
 public:
  std::string model_name = "listening";
  std::size_t final_after = 3;
  std::vector<records::Segment> lines;
  std::vector<std::size_t> fail_at;
  std::size_t fail_at_close = 0;

  std::string_view provider() const override { return "listening"; }
  std::string_view model() const override { return model_name; }
  bool os_managed() const override { return false; }

  std::vector<std::vector<std::int16_t>> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

  boost::asio::awaitable<providers_local::StreamResult> run(
      runtime::Receiver<providers_local::AudioFrame> audio,
      runtime::Sender<providers_local::StreamEvent> sender) override {
    std::size_t run = 0;
    {
      std::lock_guard lock(mutex_);
      run = heard_.size();
      heard_.emplace_back();
    }
    std::size_t frames = 0;
    for (;;) {
      auto receiving = audio.recv();
      auto frame = co_await std::move(receiving);
      if (!frame) break;
      {
        std::lock_guard lock(mutex_);
        heard_[run].push_back(frame->front());
      }
      ++frames;
      if (run < fail_at.size() && frames == fail_at[run])
        co_return std::unexpected(std::string("decoder crashed"));
      if (frames != final_after) continue;
      auto sending =
          sender.send(providers_local::FinalEvent{run == 0 ? lines.front() : lines.back()});
      (void)co_await std::move(sending);
    }
    if (run < fail_at_close) co_return std::unexpected(std::string("last decode failed"));
    co_return std::vector<records::Segment>{};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> heard_;
};

std::string final_line(std::string_view text, int start_ms, int end_ms) {
  return fmt::format(
      R"(transcript:segment {{"track":"mic","kind":{{"confidence":null,"end_ms":{},"start_ms":{},"text":"{}","type":"final"}}}})",
      end_ms, start_ms, text);
}

TEST(TrackTranscriber, TheRunAfterAFailureStartsWhereTheLastFinalLineEnded) {
  // Block i (20 ms, every sample 100 + i) covers [20i, 20i + 20) ms. The
  // first run finals a line ending at 50 ms after three blocks and fails
  // on the fifth: the run that takes over hears again from the block that
  // holds 50 ms, 40 ms into the track, and its line lands there. With a
  // fallback, the restarted run fails on its first block too, before any
  // output of its own: the fallback starts at the same place.
  struct Case {
    const char* name;
    bool fallback;
  };
  for (const Case& c : {Case{"restarted", false}, Case{"fallback", true}}) {
    SCOPED_TRACE(c.name);
    auto primary = std::make_shared<ListeningClient>();
    primary->lines = {testing::segment("we ship on friday", 0, 50)};
    primary->fail_at = {5};
    if (c.fallback) primary->fail_at.push_back(1);
    auto fallback = std::make_shared<ListeningClient>();
    fallback->model_name = "fallback";
    std::vector<std::shared_ptr<providers_local::StreamingClient>> fallbacks;
    if (c.fallback) fallbacks.push_back(fallback);
    // Said by the next run after its third block: 10 ms into the re-heard
    // block at 40 ms.
    const records::Segment rest = testing::segment("then the rest", 10, 50);
    (c.fallback ? fallback->lines : primary->lines).push_back(rest);
    TrackTask task(primary, std::move(fallbacks));
    const auto send = [&](std::int16_t from, std::int16_t to) {
      for (std::int16_t i = from; i < to; ++i)
        ASSERT_TRUE(
            task.audio->try_send(TrackAudio{providers_local::AudioFrame(320, 100 + i), 1.0f}));
    };
    send(0, 3);
    // Seen before the failure: the same client gets its one restart.
    ASSERT_EQ(task.received(1), std::vector<std::string>{final_line("we ship on friday", 0, 50)});
    send(3, 7);
    std::vector<std::string> expected;
    if (c.fallback) {
      expected.push_back(live_error("listening failed to transcribe — switching to fallback."));
      expected.push_back(engine_switched("fallback"));
    }
    expected.push_back(final_line("then the rest", 50, 90));
    EXPECT_EQ(task.received(expected.size()), expected);
    task.audio.reset();
    EXPECT_TRUE(task.done.wait_closed(seconds(5)));
    const std::vector<std::int16_t> from_40_ms{102, 103, 104, 105, 106};
    const auto runs = primary->heard();
    ASSERT_EQ(runs.size(), 2u);
    if (c.fallback) {
      EXPECT_EQ(runs.back(), std::vector<std::int16_t>{102});
      EXPECT_EQ(fallback->heard(), std::vector<std::vector<std::int16_t>>{from_40_ms});
    } else {
      EXPECT_EQ(runs.back(), from_40_ms);
    }
    EXPECT_EQ(task.holes(), 0u);
  }
}

TEST(TrackTranscriber, ARunThatFailsAtTheCloseLeavesTheEndOfTheTrackToTheNext) {
  // The recording stops after five blocks; the run finalled a line ending
  // at 50 ms and fails on its last decode. The restarted run hears the
  // track again from 40 ms and its line is the track's last.
  auto client = std::make_shared<ListeningClient>();
  client->lines = {testing::segment("we ship on friday", 0, 50),
                   testing::segment("then the rest", 10, 50)};
  client->fail_at_close = 1;
  TrackTask task(client);
  for (std::int16_t i = 0; i < 3; ++i)
    ASSERT_TRUE(task.audio->try_send(TrackAudio{providers_local::AudioFrame(320, 100 + i), 1.0f}));
  ASSERT_EQ(task.received(1), std::vector<std::string>{final_line("we ship on friday", 0, 50)});
  for (std::int16_t i = 3; i < 5; ++i)
    ASSERT_TRUE(task.audio->try_send(TrackAudio{providers_local::AudioFrame(320, 100 + i), 1.0f}));
  task.audio.reset();
  EXPECT_EQ(task.received(1), std::vector<std::string>{final_line("then the rest", 50, 90)});
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  const auto runs = client->heard();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs.back(), (std::vector<std::int16_t>{102, 103, 104}));
  EXPECT_EQ(task.holes(), 0u);
}

TEST(TrackTranscriber, AudioNoRunHearsAgainIsCountedAsAHole) {
  // Blocks of 20 ms. The first run finals a line ending at 50 ms after three
  // blocks and then nothing more.
  struct Case {
    const char* name;
    std::size_t fail_at;        // 0: the run fails at its last decode
    std::size_t fail_at_close;  // runs failing when their audio ends
    std::int16_t blocks;
    std::uint64_t holes;
    std::int16_t restarted_from;  // the first block the restarted run hears
  };
  for (const Case& c : {
           // It fails at 66 s: the restart hears the last 60 s again, the
           // 6 s before them are nobody's.
           Case{"past the cap", 3300, 0, 3400, 1, 300},
           // Within the cap, all of it is heard again.
           Case{"within the cap", 2000, 0, 2100, 0, 2},
           // Both runs fail at the close, the restarted one with the last
           // 10 ms past its line: nobody is left to hear it.
           Case{"at the close", 0, 2, 5, 1, 2},
       }) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ListeningClient>();
    client->lines = {testing::segment("we ship on friday", 0, 50),
                     testing::segment("then the rest", 10, 50)};
    if (c.fail_at != 0) client->fail_at = {c.fail_at};
    client->fail_at_close = c.fail_at_close;
    TrackTask task(client);
    for (std::int16_t i = 0; i < 3; ++i)
      ASSERT_TRUE(
          task.audio->try_send(TrackAudio{providers_local::AudioFrame(320, 100 + i), 1.0f}));
    ASSERT_EQ(task.received(1), std::vector<std::string>{final_line("we ship on friday", 0, 50)});
    const auto send = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i)
        ASSERT_TRUE(task.audio->try_send(TrackAudio{
            providers_local::AudioFrame(320, static_cast<std::int16_t>(100 + i)), 1.0f}));
    };
    const std::size_t blocks = static_cast<std::size_t>(c.blocks);
    send(3, c.fail_at == 0 ? blocks : c.fail_at);
    if (c.fail_at != 0) {
      // The rest only once the restarted run took over, so the failed run
      // is given nothing past its last block.
      for (int i = 0; i < 1000 && client->heard().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      send(c.fail_at, blocks);
    }
    task.audio.reset();
    EXPECT_TRUE(task.done.wait_closed(seconds(10)));
    const auto runs = client->heard();
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_FALSE(runs.back().empty());
    EXPECT_EQ(runs.back().front(), 100 + c.restarted_from);
    EXPECT_EQ(task.holes(), c.holes);
  }
}

}  // namespace
}  // namespace tamsu::live
