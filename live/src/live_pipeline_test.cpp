#include "tamsu/live/live_pipeline.hpp"

#include <cmath>
#include <mutex>
#include <numbers>

#include <gtest/gtest.h>

#include "stages.hpp"
#include "tamsu/live/testing/pipeline_inputs.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::live {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedClient;

class LivePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("live-pipeline-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::shared_ptr<ScriptedClient> failing(std::string model) {
    auto client = std::make_shared<ScriptedClient>();
    client->model_name = std::move(model);
    client->fail_with = "no model";
    return client;
  }

  fs::path dir_;
};

ClientFactory clients_of(LiveClients clients) {
  return [clients](runtime::Runtime&, const recording::LiveEngines&) {
    return std::optional<LiveClients>(clients);
  };
}

recording::LiveEngines some_engines() {
  return recording::LiveEngines{{"scripted", "a"}, {}, nullptr};
}

TEST_F(LivePipelineTest, OffModeMetersWithoutALiveTranscript) {
  testing::PipelineInputs in(dir_);
  log::Capture logs;
  auto pipeline = start_live_pipeline(std::move(in.config), {});
  ASSERT_TRUE(pipeline);
  // The first level report is due 80 ms after the start.
  in.send_frames(2, 8000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  in.send_frames(2, 8000);
  auto levels = in.drain(std::chrono::seconds(5), 1);
  in.close_capture();
  (*pipeline)->stop();
  for (const auto& event : in.drain(std::chrono::milliseconds(200))) levels.push_back(event);
  EXPECT_FALSE(fs::exists(dir_ / "live_transcript.jsonl"));
  EXPECT_EQ(logs.count("live pipeline: start called, mode=Off"), 1);
  EXPECT_EQ(logs.count("dead-air watchdog disabled: no residue history for this device"), 1);
  EXPECT_EQ(logs.count_containing("spawning realtime task"), 0);
  ASSERT_FALSE(levels.empty());
  EXPECT_LE(levels.size(), 2u);
  for (const auto& event : levels) {
    EXPECT_EQ(event.name, "recording:mic-level");
    EXPECT_EQ(event.payload_json, R"({"peak":0.244140625})");
  }
}

// The recorder closes the capture and stops the pipeline straight after:
// the volume the auto-gain found is put back all the same, in either mode.
TEST_F(LivePipelineTest, StopRightAfterTheCaptureClosesRestoresTheFoundVolume) {
  for (const bool realtime : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(::testing::Message() << "realtime " << realtime << ", round " << round);
      testing::PipelineInputs in(dir_);
      auto sets = std::make_shared<std::vector<float>>();
      auto sets_mutex = std::make_shared<std::mutex>();
      in.config.get_node_volume = [](std::uint32_t) { return std::optional<float>(0.93f); };
      in.config.set_node_volume = [sets, sets_mutex](std::uint32_t, float volume) {
        std::lock_guard lock(*sets_mutex);
        sets->push_back(volume);
        return true;
      };
      LiveClients clients;
      clients.primary = std::make_shared<ScriptedClient>();
      if (realtime) in.config.engines = some_engines();
      auto pipeline = start_live_pipeline(std::move(in.config), clients_of(clients));
      ASSERT_TRUE(pipeline);
      in.send_frames(1, 1000);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (;;) {
        {
          std::lock_guard lock(*sets_mutex);
          if (!sets->empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the start cap was never set";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      in.close_capture();
      (*pipeline)->stop();
      std::lock_guard lock(*sets_mutex);
      EXPECT_EQ(*sets, (std::vector<float>{0.8f, 0.93f}));
    }
  }
}

TEST_F(LivePipelineTest, FailingClientFallsBackTwiceThenRecordsOnly) {
  testing::PipelineInputs in(dir_);
  in.config.engines = some_engines();
  in.config.gate_floor = 9;
  log::Capture logs;
  auto pipeline = start_live_pipeline(std::move(in.config),
                                      clients_of({failing("a"), {failing("b"), failing("c")}}));
  ASSERT_TRUE(pipeline);
  // The failures come while the audio still flows: six events per track.
  std::vector<recording::LiveEvent> events;
  for (int i = 0; i < 100 && events.size() < 12; ++i) {
    in.send_frames(1, 0);
    for (auto& event : in.drain(std::chrono::milliseconds(50)))
      if (event.name != "recording:mic-level") events.push_back(std::move(event));
  }
  in.close_capture();
  (*pipeline)->stop();
  EXPECT_TRUE(fs::exists(dir_ / "live_transcript.jsonl"));
  EXPECT_EQ(logs.count("dead-air watchdog armed: floor=9"), 1);

  std::vector<std::pair<std::string, std::string>> mic;
  for (const auto& event : events) {
    if (event.payload_json.find(R"("track":"mic")") == std::string::npos) continue;
    mic.emplace_back(event.name, event.payload_json);
  }
  const auto error = [](std::string message) {
    return std::pair<std::string, std::string>(
        "transcript:segment",
        R"({"track":"mic","kind":{"message":")" + message + R"(","type":"error"}})");
  };
  const auto switched = [](std::string model) {
    return std::pair<std::string, std::string>("engine-switched",
                                               R"({"track":"mic","model":")" + model + R"("})");
  };
  const std::vector<std::pair<std::string, std::string>> expected = {
      error("a failed to transcribe — switching to b."),
      switched("b"),
      error("b failed to transcribe — switching to c."),
      switched("c"),
      error(std::string(kLiveStoppedText)),
      switched("off")};
  EXPECT_EQ(mic, expected);
  EXPECT_EQ(logs.count("live supervisor (mic): backend scripted failed (no model) → TryNext"), 2);
  EXPECT_EQ(logs.count("live supervisor (mic): backend scripted failed (no model) → RecordOnly"),
            1);
}

// The cancelled track's words are lost: the session counts a line it could
// not write, so its live transcript is never promoted in place of the
// batch pass.
TEST_F(LivePipelineTest, StopCancelsATrackTaskThatNeverEnds) {
  records::SessionManifest manifest;
  manifest.session_id = "tamsu-1700000000";
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  // The manifest makes the session folder.
  fs::remove_all(dir_);
  ASSERT_TRUE(recording::write_initial_manifest(dir_, manifest));
  testing::PipelineInputs in(dir_);
  in.config.engines = some_engines();
  in.config.stop_grace = std::chrono::milliseconds(300);
  auto never = std::make_shared<ScriptedClient>();
  never->never_ends = true;
  log::Capture logs;
  auto pipeline = start_live_pipeline(std::move(in.config), clients_of({never, {}}));
  ASSERT_TRUE(pipeline);
  in.send_frames(3, 1000);
  in.close_capture();
  const auto started = std::chrono::steady_clock::now();
  (*pipeline)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(logs.count("live pipeline: track tasks still running after 300ms; cancelling"), 1);
  (*pipeline)->stop();  // a second stop does nothing
  EXPECT_EQ(logs.count_containing("track tasks still running"), 1);
  auto stored = recording::load_session_manifest(dir_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(recording::live_append_failures(stored->manifest), 1u);
  EXPECT_EQ(stop_grace_text(recording::LivePipelineConfig{}.stop_grace), "10s");
}

// The recorder writes a switched-to microphone's floor into the handle's
// marker; the watchdog takes it from there. Frames below the old floor
// after a switch to a mic without history are no dead air.
TEST_F(LivePipelineTest, TheWatchdogFollowsTheMarkerOfAMicSwitch) {
  common::FakeClock clock;
  testing::PipelineInputs in(dir_);
  const auto start = clock.monotonic_now();
  in.config.clock = &clock;
  in.config.start_instant = start;
  in.config.gate_floor = 9000;
  auto pipeline = start_live_pipeline(std::move(in.config), {});
  ASSERT_TRUE(pipeline);
  EXPECT_EQ((*pipeline)->mic_switch_marker->gate_floor.load(), 9000);
  const auto tick_with_frames = [&](std::chrono::seconds at) {
    clock.advance(at - (clock.monotonic_now() - start));
    in.send_frames(2, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // a tick of the watch
  };
  tick_with_frames(std::chrono::seconds(0));
  (*pipeline)->mic_switch_marker->gate_floor = 0;
  (*pipeline)->mic_switch_marker->switched_at_ms = 100000;
  tick_with_frames(std::chrono::seconds(100));
  tick_with_frames(std::chrono::seconds(200));
  in.close_capture();
  (*pipeline)->stop();
  while (auto event = in.device_events.try_recv())
    EXPECT_FALSE(std::holds_alternative<audio::DeadAirStarted>(event->value));
}

// The far end says nothing until after a pause: its stream's first frame
// comes a second after the resume. The session's timeline leaves the pause
// out, as the microphone's feed does, so the far end's line lies a second
// past the ten seconds recorded before the pause, not a minute later.
TEST_F(LivePipelineTest, AFarEndFirstHeardAfterAPauseIsPlacedWithoutThePause) {
  constexpr std::uint64_t kFrameNs = 20'000'000;
  constexpr std::uint64_t kPauseNs = 60'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t system_from_ns;  // the system stream's first stamp
    std::uint32_t expected_ms;     // where its first line lies
  };
  // The microphone records from 1 s to 11 s, and again from 71 s.
  const Case cases[] = {
      {"before the pause", 3'000'000'000, 2000},
      {"after the pause", 72'000'000'000, 11000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PipelineInputs in(dir_);
    in.config.engines = some_engines();
    auto client = std::make_shared<ScriptedClient>();
    // A recognizer finals only speech it has heard, and the level history
    // holds every frame before the recognizer is given it: after a second
    // of the far end, the line's energy is there however the stages are
    // scheduled.
    client->after_frames = 50;
    client->events = {providers_local::FinalEvent{testing::segment("Good morning", 0, 800)}};
    auto pipeline = start_live_pipeline(std::move(in.config), clients_of({client, {}}));
    ASSERT_TRUE(pipeline);
    std::uint64_t mic_stamp = 1'000'000'000;
    std::uint64_t mic_offset = 0;
    std::uint64_t system_stamp = c.system_from_ns;
    std::uint64_t system_offset = 0;
    const auto send = [&](int frames) {
      for (int i = 0; i < frames; ++i) {
        recording::CapturedFrame frame;
        frame.samples.fill(8000);
        frame.stamp_ns = mic_stamp;
        frame.track_offset = mic_offset;
        ASSERT_TRUE(in.mic->try_send(frame));
        if (mic_stamp >= system_stamp) {
          frame.stamp_ns = system_stamp;
          frame.track_offset = system_offset;
          ASSERT_TRUE(in.system->try_send(frame));
          system_stamp += kFrameNs;
          system_offset += 320;
        }
        mic_stamp += kFrameNs;
        mic_offset += 320;
      }
    };
    // The microphone's stages hear its first second before the far end
    // starts, as they do in time (a far end whose first frame comes before
    // any microphone stamp is placed at the start).
    send(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(450);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mic_stamp += kPauseNs;
    if (system_offset > 0) system_stamp += kPauseNs;  // both streams were paused
    send(250);
    in.close_capture();
    (*pipeline)->stop();
    auto lines = records::read_live_transcript_file(dir_ / "live_transcript.jsonl");
    ASSERT_TRUE(lines);
    const auto far_end = std::find_if(lines->begin(), lines->end(), [](const auto& line) {
      return line.track == Track::System && line.final;
    });
    ASSERT_NE(far_end, lines->end());
    EXPECT_NEAR(far_end->start_ms, c.expected_ms, 40);
    fs::remove(dir_ / "live_transcript.jsonl");
  }
}

// Reads the sentence a window opens with and nothing after it, as Whisper
// may read a window that opens with speech and has more after a pause.
class FirstSentenceDecoder final : public providers_local::LiveWindowDecoder {
 public:
  std::expected<std::vector<providers_local::WhisperPiece>, std::string> decode(
      std::vector<float> samples) const override {
    const auto length = static_cast<std::int64_t>(samples.size()) / 16;
    float lead = 0.0F;
    for (std::size_t i = 0; i < std::min<std::size_t>(samples.size(), 8000); ++i)
      lead = std::max(lead, std::abs(samples[i]));
    if (lead < 0.01F) return std::vector<providers_local::WhisperPiece>{};
    return std::vector<providers_local::WhisperPiece>{{" the", 0, 200}, {" plan.", 200, length}};
  }
};

// A track says two sentences with a pause between; the live engine, far
// behind, is given all of it at the stop, and none of its last decodes
// reads the second. The stop leaves the live transcript counted short, so
// the finalization never takes it for the session's transcript without
// that sentence. The other track is silent.
TEST_F(LivePipelineTest, SpeechTheStopsLastDecodesLeaveUnreadCountsTheTranscriptShort) {
  for (const Track speaking : {Track::System, Track::Mic}) {
    SCOPED_TRACE(records::track_label(speaking));
    const fs::path session = dir_ / records::track_label(speaking);
    records::SessionManifest made;
    made.session_id = "tamsu-1700000000";
    made.sample_rate = 16000;
    made.channels = 1;
    ASSERT_TRUE(recording::write_initial_manifest(session, made));
    testing::PipelineInputs in(session);
    in.config.engines = some_engines();
    providers_local::LiveAsrCounters counters;
    const ClientFactory factory = [&](runtime::Runtime& rt, const recording::LiveEngines&) {
      providers_local::WhisperStreamingOptions options;
      auto decoder = std::make_shared<FirstSentenceDecoder>();
      LiveClients clients;
      clients.primary = std::make_shared<providers_local::WhisperStreamingClient>(
          rt, options,
          [decoder]() -> std::expected<std::shared_ptr<const providers_local::LiveWindowDecoder>,
                                       std::string> { return decoder; },
          common::real_clock(), counters);
      return std::optional<LiveClients>(std::move(clients));
    };
    auto pipeline = start_live_pipeline(std::move(in.config), factory);
    ASSERT_TRUE(pipeline);
    // 0.8 s of speech, 2.6 s of pause, 0.8 s of speech and 0.6 s of silence.
    constexpr std::uint64_t kFrameNs = 20'000'000;
    std::uint64_t stamp = 1'000'000'000;
    std::uint64_t offset = 0;
    for (int frame_index = 0; frame_index < 240; ++frame_index) {
      const std::int64_t ms = frame_index * 20;
      const bool speech = ms < 800 || (ms >= 3400 && ms < 4200);
      recording::CapturedFrame silent;
      silent.stamp_ns = stamp;
      silent.track_offset = offset;
      recording::CapturedFrame said = silent;
      for (std::size_t i = 0; speech && i < said.samples.size(); ++i) {
        said.samples[i] = static_cast<std::int16_t>(
            6000 * std::sin(2 * std::numbers::pi * 300 * static_cast<double>(offset + i) / 16000));
      }
      ASSERT_TRUE(in.mic->try_send(speaking == Track::Mic ? said : silent));
      ASSERT_TRUE(in.system->try_send(speaking == Track::System ? said : silent));
      stamp += kFrameNs;
      offset += silent.samples.size();
    }
    in.close_capture();
    (*pipeline)->stop();
    auto lines = records::read_live_transcript_file(session / "live_transcript.jsonl");
    ASSERT_TRUE(lines);
    std::vector<std::string> finals;
    for (const auto& line : *lines)
      if (line.final && line.track == speaking) finals.push_back(line.text);
    EXPECT_EQ(finals, (std::vector<std::string>{"the plan."}));
    auto manifest = recording::load_session_manifest(session);
    ASSERT_TRUE(manifest);
    EXPECT_GE(recording::live_append_failures(manifest->manifest), 1u)
        << "the second sentence has no line, and the live transcript passes for whole";
  }
}

TEST_F(LivePipelineTest, UnopenableTranscriptFailsTheStart) {
  testing::PipelineInputs in(dir_);
  in.config.engines = some_engines();
  in.config.transcript_path = dir_ / "missing" / "live_transcript.jsonl";
  auto pipeline = start_live_pipeline(std::move(in.config), clients_of({failing("a"), {}}));
  EXPECT_FALSE(pipeline);
}

}  // namespace
}  // namespace tamsu::live
