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
  const std::string restart =
      "live supervisor (mic): backend scripted failed (decoder crashed) → RestartSame";
  for (int run = 0; run < 2; ++run) {
    task.block();
    // Output seen; the second run's times count from its own first sample,
    // two 20 ms blocks into the track.
    ASSERT_EQ(task.received(1),
              std::vector<std::string>{run == 0 ? interim(0, 900) : interim(40, 940)})
        << run;
    task.block();  // the client fails on it
    // Audio that comes before the restart is lost with the failed run.
    for (int i = 0; i < 500 && run == 0 && logs.count(restart) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(task.received(2),
            (std::vector<std::string>{live_error(kLiveStoppedText), engine_switched("off")}));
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
  task.block();  // the fallback's first block, 40 ms into the track
  EXPECT_EQ(
      task.received(1),
      std::vector<std::string>{
          R"(transcript:segment {"track":"mic","kind":{"confidence":null,"end_ms":1340,"start_ms":140,"text":"we ship on friday","type":"final"}})"});
  task.audio.reset();
  EXPECT_TRUE(task.done.wait_closed(seconds(5)));
  // The fallback went on to the end: nothing is missing from the track.
  EXPECT_EQ(task.holes(), 0u);
}

}  // namespace
}  // namespace tamsu::live
