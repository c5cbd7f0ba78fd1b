#include "tamsu/app/desktop/sleep_watch.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

using system_sleep::PowerEvent;
using Kind = SleepReaction::Kind;

// A recording as the reaction sees it, with scripted failures.
struct ScriptedTarget final : SleepWatchTarget {
  std::optional<SleepWatchSnapshot> state;
  bool pause_fails = false;
  bool pause_fails_but_pauses = false;
  bool resume_fails = false;
  std::vector<std::string> calls;

  std::optional<SleepWatchSnapshot> snapshot() override { return state; }
  std::expected<void, std::string> pause() override {
    calls.push_back("pause");
    if (pause_fails_but_pauses) state->paused = true;
    if (pause_fails || pause_fails_but_pauses) return std::unexpected("capture busy");
    state->paused = true;
    return {};
  }
  std::expected<void, std::string> resume() override {
    calls.push_back("resume");
    if (resume_fails) return std::unexpected("device gone");
    state->paused = false;
    return {};
  }
  std::expected<void, std::string> mark_post_sleep_segment(const std::string& id) override {
    calls.push_back("mark " + id);
    return {};
  }
};

struct SleepStep {
  PowerEvent event;
  std::int64_t at;
  Kind kind;
  // Applied to the target before the step.
  std::function<void(ScriptedTarget&)> before = nullptr;
};

struct SleepCase {
  const char* name;
  std::optional<SleepWatchSnapshot> recording;
  std::function<void(ScriptedTarget&)> setup;
  std::vector<SleepStep> steps;
  std::vector<std::string> calls;
  std::optional<SleptPayload> slept;
};

TEST(SleepReaction, ReactsToSuspendAndWake) {
  const SleepWatchSnapshot running{"tamsu-7", false};
  const std::vector<SleepCase> cases = {
      {"no recording",
       std::nullopt,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {},
       std::nullopt},
      {"paused by the user",
       SleepWatchSnapshot{"tamsu-7", true},
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {},
       std::nullopt},
      {"a normal cycle",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
      {"a failed pause that paused anyway",
       running,
       [](ScriptedTarget& t) { t.pause_fails_but_pauses = true; },
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
      {"a failed pause",
       running,
       [](ScriptedTarget& t) { t.pause_fails = true; },
       {{PowerEvent::Suspend, 100, Kind::Nothing}, {PowerEvent::Resume, 200, Kind::Nothing}},
       {"pause"},
       std::nullopt},
      {"stopped during sleep",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Resume, 200, Kind::Nothing, [](ScriptedTarget& t) { t.state.reset(); }}},
       {"pause"},
       std::nullopt},
      {"another recording after sleep",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Resume, 200, Kind::Nothing,
         [](ScriptedTarget& t) {
           t.state = SleepWatchSnapshot{"tamsu-8", true};
         }}},
       {"pause"},
       std::nullopt},
      {"a failed resume",
       running,
       [](ScriptedTarget& t) { t.resume_fails = true; },
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly}, {PowerEvent::Resume, 200, Kind::Slept}},
       {"pause", "resume"},
       SleptPayload{"tamsu-7", 100, 200, false}},
      {"two suspends",
       running,
       nullptr,
       {{PowerEvent::Suspend, 100, Kind::SnapshotOnly},
        {PowerEvent::Suspend, 150, Kind::Nothing},
        {PowerEvent::Resume, 200, Kind::Slept},
        {PowerEvent::Resume, 250, Kind::Nothing}},
       {"pause", "resume", "mark tamsu-7"},
       SleptPayload{"tamsu-7", 100, 200, true}},
  };
  for (const SleepCase& c : cases) {
    ScriptedTarget target;
    target.state = c.recording;
    if (c.setup) c.setup(target);
    std::optional<PausedForSleep> paused;
    std::optional<SleptPayload> slept;
    for (const SleepStep& step : c.steps) {
      if (step.before) step.before(target);
      SleepReaction reaction = react_to_power_event(paused, step.event, target, step.at);
      EXPECT_EQ(reaction.kind, step.kind) << c.name << " at " << step.at;
      if (reaction.kind == Kind::Slept) slept = reaction.slept;
    }
    EXPECT_EQ(target.calls, c.calls) << c.name;
    EXPECT_EQ(slept, c.slept) << c.name;
    EXPECT_FALSE(paused) << c.name;
  }
}

TEST(SleepReaction, LogsWhyARecordingWasLeftAlone) {
  log::Capture capture;
  ScriptedTarget target;
  target.state = SleepWatchSnapshot{"tamsu-7", false};
  std::optional<PausedForSleep> paused;
  react_to_power_event(paused, PowerEvent::Suspend, target, 100);
  target.state.reset();
  react_to_power_event(paused, PowerEvent::Resume, target, 200);
  EXPECT_EQ(capture.count("recording: paused session tamsu-7 for system sleep"), 1);
  EXPECT_EQ(capture.count("recording: session tamsu-7 was stopped or resumed during sleep; "
                          "no auto-resume"),
            1);
}

TEST(SleepReaction, PayloadKeepsItsKeyOrder) {
  EXPECT_EQ(slept_payload_json({"tamsu-7", 100, 200, true}).text,
            R"({"session_id":"tamsu-7","paused_at_unix_seconds":100,)"
            R"("resumed_at_unix_seconds":200,"resumed":true})");
}

// The watch on a real recorder, with the monitor's callback called as the
// monitor thread would.
class SleepWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { rec_.install(shell_); }

  std::unique_ptr<SleepWatch> start_watch() {
    SleepWatchPorts ports;
    ports.now_unix_seconds = [this] { return next_time_++; };
    ports.start_monitor = [this](system_sleep::PowerEventCallback on_event,
                                 system_sleep::HoldPredicate hold) {
      on_event_ = std::move(on_event);
      hold_ = std::move(hold);
      return std::make_unique<system_sleep::PowerMonitor>();
    };
    return start_sleep_watch(shell_, ports);
  }

  void start_recording() {
    StartRequest request;
    request.mic_source_id = 41;
    request.session_id = "tamsu-100";
    auto started = begin_recording(shell_, request);
    ASSERT_TRUE(started) << fmt_app_error(started.error());
  }

  std::filesystem::path folder() { return rec_.profile.root() / "sessions" / "tamsu-100"; }

  // Those after the first `skip` events.
  std::vector<std::string> recording_events(std::size_t skip = 0) {
    std::vector<std::string> names;
    auto events = shell_.events();
    for (std::size_t i = skip; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e.name == "recording:snapshot" || e.name == "recording:slept") names.push_back(e.name);
    }
    return names;
  }

  testing::FakeRecording rec_;
  InMemoryShell shell_;
  std::int64_t next_time_ = 1000;
  system_sleep::PowerEventCallback on_event_;
  system_sleep::HoldPredicate hold_;
};

TEST_F(SleepWatchTest, ACycleMarksTheSegmentAfterTheWake) {
  auto watch = start_watch();
  ASSERT_TRUE(watch);
  EXPECT_FALSE(hold_());
  start_recording();
  EXPECT_TRUE(hold_());
  const std::size_t before = shell_.events().size();

  on_event_(PowerEvent::Suspend);
  EXPECT_EQ(recording_events(before), (std::vector<std::string>{"recording:snapshot"}));
  EXPECT_TRUE(hold_());  // paused still counts as recording
  on_event_(PowerEvent::Resume);
  EXPECT_EQ(
      recording_events(before),
      (std::vector<std::string>{"recording:snapshot", "recording:snapshot", "recording:slept"}));
  EXPECT_EQ(shell_.events().back().payload,
            R"({"session_id":"tamsu-100","paused_at_unix_seconds":1000,)"
            R"("resumed_at_unix_seconds":1001,"resumed":true})");

  auto manifest = read_session_manifest(folder());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  EXPECT_FALSE(manifest->recording_segments[0].reason.has_value() &&
               *manifest->recording_segments[0].reason == "system_sleep");
  EXPECT_EQ(manifest->recording_segments[1].reason, "system_sleep");
  EXPECT_FALSE(manifest->recording_segments[1].stopped_at_unix_seconds);
}

TEST_F(SleepWatchTest, WithoutARecordingNothingIsSent) {
  auto watch = start_watch();
  ASSERT_TRUE(watch);
  on_event_(PowerEvent::Suspend);
  on_event_(PowerEvent::Resume);
  EXPECT_TRUE(recording_events().empty());
}

TEST_F(SleepWatchTest, NoMonitorNoWatch) {
  SleepWatchPorts ports;
  ports.start_monitor = [](system_sleep::PowerEventCallback, system_sleep::HoldPredicate) {
    return std::unique_ptr<system_sleep::PowerMonitor>();
  };
  EXPECT_FALSE(start_sleep_watch(shell_, ports));
}

TEST_F(SleepWatchTest, TheMarkKeepsAConcurrentChange) {
  start_recording();
  ASSERT_TRUE(pause_active_session(*rec_.state, *rec_.handle, rec_.state->clock()));
  ASSERT_TRUE(resume_active_session(*rec_.state, *rec_.handle, rec_.state->clock()));
  constexpr std::uint32_t kAdded = 30;
  std::thread adder([&] {
    for (std::uint32_t i = 0; i < kAdded; ++i) {
      recording::ManifestHandle handle{folder(), {}};
      auto added = recording::update_session_manifest(handle, [&](records::SessionManifest& m) {
        records::ChunkManifest chunk;
        chunk.index = 500 + i;
        chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", 500 + i);
        m.chunks.push_back(chunk);
      });
      ASSERT_TRUE(added);
    }
  });
  for (std::uint32_t i = 0; i < kAdded; ++i) {
    auto marked = mark_segment_after_sleep(folder());
    ASSERT_TRUE(marked) << fmt_app_error(marked.error());
  }
  adder.join();
  auto manifest = read_session_manifest(folder());
  ASSERT_TRUE(manifest);
  std::size_t added = 0;
  for (const auto& chunk : manifest->chunks) added += chunk.index >= 500 ? 1 : 0;
  EXPECT_EQ(added, kAdded);
  EXPECT_EQ(manifest->recording_segments.back().reason, "system_sleep");
}

}  // namespace
}  // namespace tamsu::app
