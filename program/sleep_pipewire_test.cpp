// The system's sleep and wake during a recording started through the
// commands, on the capture engine and a private PipeWire server: the real
// power monitor hears python3-dbusmock's logind on this program's private
// bus (standing for the system bus), and the sleep watch pauses the
// recording before the sleep and resumes it on the wake.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording_on_pipewire.hpp"
#include "tamsu/app/desktop/sleep_watch.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/recording/sleep_target.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::wait_until;
using testing::RecordingOnPipeWire;

constexpr std::uint64_t kRate = 16000;

tamsu::testing::ProgramRun gdbus_call(std::vector<std::string> args) {
  std::vector<std::string> command = {"gdbus", "call", "--system"};
  command.insert(command.end(), args.begin(), args.end());
  return tamsu::testing::run_program_capturing(command);
}

class SleepOnPipeWire : public RecordingOnPipeWire {
 protected:
  void SetUp() override {
    RecordingOnPipeWire::SetUp();
    if (HasFatalFailure()) return;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
    auto logind =
        common::spawn_child({.program = "/usr/bin/python3",
                             .args = {"-m", "dbusmock", "--system", "--template", "logind"},
                             .stdout_mode = common::ChildStream::Null,
                             .stderr_mode = common::ChildStream::Null});
    ASSERT_TRUE(logind) << logind.error().display();
    logind_ = std::move(*logind);
    ASSERT_TRUE(wait_until(
        [] {
          return gdbus_call({"--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.login1"})
                     .output.find("true") != std::string::npos;
        },
        15s));
    SleepWatchPorts ports;
    ports.recording = recording_sleep_target;
    watch_ = start_sleep_watch(shell_, ports);
    ASSERT_NE(watch_, nullptr);
    mic_player_ = harness().play("t_mic_sink", harness().tone_wav(30, 440));
    out_player_ = harness().play("t_out", harness().tone_wav(30, 1000));
    ASSERT_TRUE(mic_player_ && out_player_);
    std::this_thread::sleep_for(300ms);
  }

  void TearDown() override {
    // A test that failed half way leaves its recording running, whose
    // tasks the harness would wait for.
    (void)call("stop_recording");
    watch_.reset();
    logind_.kill();
    (void)logind_.wait_for(5s);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    RecordingOnPipeWire::TearDown();
  }

  static void prepare_for_sleep(bool starting) {
    const auto run = gdbus_call(
        {"--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1", "--method",
         "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager",
         "PrepareForSleep", "b", starting ? "[<true>]" : "[<false>]"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
  }

  std::string start() {
    const std::string started =
        call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor")));
    auto snapshot = json::parse_json(started);
    EXPECT_TRUE(snapshot && snapshot->find("session_id")) << started;
    return snapshot && snapshot->find("session_id") ? *snapshot->find("session_id")->as_string()
                                                    : "";
  }

  std::optional<records::SessionManifest> manifest(const std::string& id) {
    auto loaded = recording::load_session_manifest(profile_.root() / "sessions" / id);
    if (!loaded) return std::nullopt;
    return loaded->manifest;
  }

  std::optional<desktop::SleepWatchSnapshot> recording_state() {
    auto target = recording_sleep_target(shell_);
    return target ? target->snapshot() : std::nullopt;
  }

  std::size_t events_named(std::string_view name) {
    std::size_t count = 0;
    for (const auto& event : shell_.events())
      if (event.name == name) ++count;
    return count;
  }

  // The recording paused within `limit`.
  bool becomes_paused(std::chrono::seconds limit) {
    return wait_until(
        [&] {
          auto state = recording_state();
          return state && state->paused;
        },
        limit);
  }

  struct WokenAndStopped {
    std::int64_t wake_at = 0;
    std::int64_t stopped_at = 0;
  };
  // After `asleep` the wake, which resumes the recording; it runs 2 s more
  // and is stopped.
  WokenAndStopped wake_then_stop(std::chrono::seconds asleep) {
    WokenAndStopped times;
    std::this_thread::sleep_for(asleep);
    times.wake_at = static_cast<std::int64_t>(common::unix_now_secs());
    prepare_for_sleep(false);
    EXPECT_TRUE(wait_until([&] { return events_named("recording:slept") == 1; }, 5s));
    auto state = recording_state();
    EXPECT_TRUE(state && !state->paused);
    std::this_thread::sleep_for(2s);
    (void)call("stop_recording");
    times.stopped_at = static_cast<std::int64_t>(common::unix_now_secs());
    return times;
  }

  // The start command, which starts the capture and then waits at `hold`
  // before the recording reaches its slot, on a thread of its own.
  std::thread start_held_after_capture(std::promise<void>& capturing, std::shared_future<void> hold,
                                       std::string& answer) {
    auto services = shell_.states().get<RecordingServices>();
    EXPECT_TRUE(services);
    auto real = services->start_capture;
    services->start_capture = [real, &capturing, hold](const CaptureStart& start) {
      auto started = real(start);
      capturing.set_value();
      hold.wait();
      return started;
    };
    return std::thread([this, &answer] {
      answer = call("start_recording", start_request(node_id("t_mic"), node_id("t_out.monitor")));
    });
  }

  // Every chunk's files span its own wall-clock time; the sum of them.
  std::uint64_t recorded_samples(const std::string& id, const records::SessionManifest& done) {
    const std::filesystem::path folder = profile_.root() / "sessions" / id;
    std::uint64_t recorded = 0;
    for (const auto& chunk : done.chunks) {
      SCOPED_TRACE(chunk.index);
      EXPECT_TRUE(chunk.ended_at_unix_seconds && chunk.duration_seconds && chunk.audio_samples);
      if (!chunk.ended_at_unix_seconds || !chunk.audio_samples) continue;
      auto mic = sealfile::testing::read_session_track(folder / chunk.mic_wav_relative);
      auto system = sealfile::testing::read_session_track(folder / chunk.system_wav_relative);
      EXPECT_TRUE(mic && system);
      if (!mic || !system) continue;
      EXPECT_EQ(std::max(mic->samples.size(), system->samples.size()), *chunk.audio_samples);
      const std::int64_t span = *chunk.ended_at_unix_seconds - chunk.started_at_unix_seconds;
      EXPECT_LE(*chunk.audio_samples, static_cast<std::uint64_t>(span + 1) * kRate);
      recorded += *chunk.audio_samples;
    }
    return recorded;
  }

  std::vector<std::optional<std::string>> segment_reasons(const records::SessionManifest& done) {
    std::vector<std::optional<std::string>> reasons;
    for (const auto& segment : done.recording_segments) {
      EXPECT_TRUE(segment.stopped_at_unix_seconds.has_value());
      reasons.push_back(segment.reason);
    }
    return reasons;
  }

  std::unique_ptr<SleepWatch> watch_;
  common::ChildProcess logind_;
  std::expected<common::ChildProcess, std::string> mic_player_;
  std::expected<common::ChildProcess, std::string> out_player_;
};

// A sleep closes the chunk with what its files hold, a wake opens the next
// one: the devices went on playing meanwhile (as after a real wake, when
// they give audio again at once) and none of the sleep's time is in any
// file, and each chunk's files span its own wall-clock time.
TEST_F(SleepOnPipeWire, TheSleepIsInNoChunkAndTheWakeResumesInANewOne) {
  const auto started_at = static_cast<std::int64_t>(common::unix_now_secs());
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(2s);

  const auto suspend_at = static_cast<std::int64_t>(common::unix_now_secs());
  const std::size_t snapshots = events_named("recording:snapshot");
  prepare_for_sleep(true);
  // The reaction's snapshot comes once the pause is done, as the monitor
  // lets the machine sleep.
  ASSERT_TRUE(wait_until([&] { return events_named("recording:snapshot") > snapshots; }, 5s));
  auto paused = recording_state();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->paused);
  auto asleep = manifest(id);
  ASSERT_TRUE(asleep);
  ASSERT_EQ(asleep->chunks.size(), 1u);
  EXPECT_TRUE(asleep->chunks[0].duration_seconds.has_value());
  ASSERT_EQ(asleep->recording_segments.size(), 1u);
  EXPECT_TRUE(asleep->recording_segments[0].stopped_at_unix_seconds.has_value());

  const auto [wake_at, stopped_at] = wake_then_stop(4s);

  auto done = manifest(id);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->chunks.size(), 2u);
  ASSERT_EQ(done->recording_segments.size(), 2u);
  const auto& before = done->recording_segments[0];
  const auto& after = done->recording_segments[1];
  EXPECT_EQ(before.reason, std::nullopt);
  EXPECT_EQ(after.reason, std::optional<std::string>("system_sleep"));
  ASSERT_TRUE(before.stopped_at_unix_seconds && after.stopped_at_unix_seconds);
  // Within the seconds a busy machine may take to pause.
  EXPECT_LE(*before.stopped_at_unix_seconds, suspend_at + 3);
  EXPECT_GE(after.started_at_unix_seconds, wake_at);
  EXPECT_EQ(after.first_chunk_index, done->chunks[1].index);

  const std::filesystem::path folder = profile_.root() / "sessions" / id;
  std::uint64_t recorded = 0;
  for (const auto& chunk : done->chunks) {
    SCOPED_TRACE(chunk.index);
    ASSERT_TRUE(chunk.ended_at_unix_seconds && chunk.duration_seconds && chunk.audio_samples);
    auto mic = sealfile::testing::read_session_track(folder / chunk.mic_wav_relative);
    auto system = sealfile::testing::read_session_track(folder / chunk.system_wav_relative);
    ASSERT_TRUE(mic && system);
    EXPECT_EQ(std::max(mic->samples.size(), system->samples.size()), *chunk.audio_samples);
    EXPECT_GT(testing::rms(mic->samples), 1000.0);
    // The files hold the chunk's own time, to the second, no more.
    const std::int64_t span = *chunk.ended_at_unix_seconds - chunk.started_at_unix_seconds;
    EXPECT_LE(*chunk.audio_samples, static_cast<std::uint64_t>(span + 1) * kRate);
    EXPECT_GE(*chunk.audio_samples + 2 * kRate, static_cast<std::uint64_t>(span) * kRate);
    recorded += *chunk.audio_samples;
  }
  EXPECT_LE(done->chunks[0].ended_at_unix_seconds.value_or(0), suspend_at + 3);
  EXPECT_GE(done->chunks[1].started_at_unix_seconds, wake_at);
  // The four seconds asleep are in no file.
  EXPECT_LE(recorded + 4 * kRate, static_cast<std::uint64_t>(stopped_at - started_at + 1) * kRate);
  EXPECT_GE(recorded, 3 * kRate);
}

// A sleep while the user has paused: nothing changes, and the wake leaves
// it paused with no new chunk and no notice.
TEST_F(SleepOnPipeWire, ASleepDuringAPauseLeavesItPaused) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  auto target = recording_sleep_target(shell_);
  ASSERT_TRUE(target && target->pause());
  prepare_for_sleep(true);
  std::this_thread::sleep_for(1s);
  prepare_for_sleep(false);
  std::this_thread::sleep_for(1500ms);
  auto state = recording_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->paused);
  EXPECT_EQ(events_named("recording:slept"), 0u);
  (void)call("stop_recording");
  auto done = manifest(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->chunks.size(), 1u);
  ASSERT_EQ(done->recording_segments.size(), 1u);
  EXPECT_EQ(done->recording_segments[0].reason, std::nullopt);
  EXPECT_TRUE(done->chunks[0].duration_seconds.has_value());
}

// A sleep that comes while the start is under way, its capture already
// running but the recording not yet in its slot: the sleep waits for the
// start, pauses it, and the wake resumes it as any running recording.
TEST_F(SleepOnPipeWire, ASleepWhileTheRecordingStartsPausesItOnceStarted) {
  const auto started_at = static_cast<std::int64_t>(common::unix_now_secs());
  std::promise<void> capturing;
  std::promise<void> release;
  std::string answer;
  std::thread starter = start_held_after_capture(capturing, release.get_future().share(), answer);
  ASSERT_EQ(capturing.get_future().wait_for(20s), std::future_status::ready);
  prepare_for_sleep(true);
  // The monitor hands the signal on within half a second.
  std::this_thread::sleep_for(1s);
  release.set_value();
  starter.join();
  auto snapshot = json::parse_json(answer);
  ASSERT_TRUE(snapshot && snapshot->find("session_id")) << answer;
  const std::string id = *snapshot->find("session_id")->as_string();

  ASSERT_TRUE(becomes_paused(10s));
  const auto paused_at = static_cast<std::int64_t>(common::unix_now_secs());
  const auto [wake_at, stopped_at] = wake_then_stop(3s);

  auto done = manifest(id);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->chunks.size(), 2u);
  EXPECT_EQ(segment_reasons(*done),
            (std::vector<std::optional<std::string>>{std::nullopt, "system_sleep"}));
  ASSERT_EQ(done->recording_segments.size(), 2u);
  // Stamped in whole seconds as the pause is written, just after the state
  // reads paused: it can fall in the next second, never as late as the wake.
  EXPECT_LE(done->recording_segments[0].stopped_at_unix_seconds.value_or(0), paused_at + 1);
  EXPECT_LT(done->recording_segments[0].stopped_at_unix_seconds.value_or(0), wake_at);
  EXPECT_GE(done->recording_segments[1].started_at_unix_seconds, wake_at);
  EXPECT_GE(done->chunks[1].started_at_unix_seconds, wake_at);
  // The three seconds asleep are in no file.
  const std::uint64_t recorded = recorded_samples(id, *done);
  EXPECT_LE(recorded + 3 * kRate, static_cast<std::uint64_t>(stopped_at - started_at + 1) * kRate);
  EXPECT_GE(recorded, 2 * kRate);
}

// A second sleep signalled while the first wake's resume is still held up
// (by a rotation holding the chunks, here the test): the resume finishes,
// the second sleep pauses again, and its wake resumes into a third segment.
TEST_F(SleepOnPipeWire, ASecondSleepDuringTheWakesResumePausesAgain) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  prepare_for_sleep(true);
  ASSERT_TRUE(becomes_paused(5s));
  std::this_thread::sleep_for(1s);
  auto handle = shell_.states().get<recording::ActiveRecordingHandle>();
  ASSERT_TRUE(handle);
  {
    auto chunks = handle->lock_chunks();
    prepare_for_sleep(false);
    prepare_for_sleep(true);
    // Past the monitor's wait for the resume, so the second sleep is queued
    // behind it.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(events_named("recording:slept"), 0u);
  }
  ASSERT_TRUE(wait_until([&] { return events_named("recording:slept") == 1; }, 5s));
  ASSERT_TRUE(becomes_paused(5s));
  std::this_thread::sleep_for(1s);
  prepare_for_sleep(false);
  ASSERT_TRUE(wait_until([&] { return events_named("recording:slept") == 2; }, 5s));
  auto state = recording_state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->paused);
  std::this_thread::sleep_for(1500ms);
  (void)call("stop_recording");

  auto done = manifest(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->chunks.size(), 3u);
  EXPECT_EQ(segment_reasons(*done), (std::vector<std::optional<std::string>>{
                                        std::nullopt, "system_sleep", "system_sleep"}));
  (void)recorded_samples(id, *done);
}

// A sleep while the stop tears the recording down: the stop ends as it
// would have, and the wake starts nothing again.
TEST_F(SleepOnPipeWire, ASleepDuringTheStopLeavesItStopped) {
  const std::string id = start();
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(1500ms);
  auto services = shell_.states().get<RecordingServices>();
  ASSERT_TRUE(services);
  std::promise<void> tearing;
  std::promise<void> release;
  std::shared_future<void> hold = release.get_future().share();
  auto real = services->run_teardown;
  services->run_teardown = [real, &tearing, hold](std::function<void()> work) {
    tearing.set_value();
    hold.wait();
    if (real) return real(std::move(work));
    work();
  };
  std::string answer;
  std::thread stopper([&] { answer = call("stop_recording"); });
  ASSERT_EQ(tearing.get_future().wait_for(10s), std::future_status::ready);
  prepare_for_sleep(true);
  std::this_thread::sleep_for(1s);
  release.set_value();
  stopper.join();
  EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
  prepare_for_sleep(false);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(recording_state());
  EXPECT_EQ(events_named("recording:slept"), 0u);

  auto done = manifest(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->chunks.size(), 1u);
  EXPECT_EQ(segment_reasons(*done), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(profile_.root() / "sessions" / id / "heartbeat"));
  (void)recorded_samples(id, *done);
}

}  // namespace
}  // namespace tamsu::app
