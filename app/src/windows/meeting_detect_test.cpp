#include "tamsu/app/windows/meeting_detect.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/app/windows/windows.hpp"
#include "tamsu/desktop/meeting_end.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/settings_testing.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;

// The loop over a profile with a fake recorder, passes run by hand two
// seconds apart on the profile's fake clock.
class MeetingDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_.install(shell_);
    shell_.add_window("main");
    wire_window_logic(shell_);
    MeetingDetectPorts ports = base_ports();
    ports.detect_meeting_end = [this](const std::vector<std::string>& apps, bool quiet,
                                      std::chrono::steady_clock::time_point) {
      ++end_checks_;
      std::optional<std::string> ended;
      if (apps.empty() && quiet) ended = "Zoom";
      return ended;
    };
    detector_.emplace(shell_, std::move(ports));
  }

  // The test's microphone users, a far end never heard, the fake clock.
  MeetingDetectPorts base_ports() {
    MeetingDetectPorts ports;
    ports.ready = [this] { return ready_; };
    ports.mic_client_apps = [this] { return apps_; };
    ports.supported = [] { return true; };
    ports.take_system_activity = [] { return false; };
    ports.clock = &rec_.clock;
    return ports;
  }

  void TearDown() override { (void)rec_.stop(shell_); }

  // Passes over `seconds`, the first one now.
  void run_for(std::chrono::seconds seconds) {
    for (auto t = 0s; t <= seconds; t += 2s) {
      detector_->pass();
      rec_.clock.advance(2s);
    }
  }
  int prompts() {
    int count = 0;
    for (const auto& event : shell_.events()) count += event.name == "reminder:show";
    return count;
  }
  std::string payload() {
    return reminder_payload_json(shell_.states().get<ReminderState>()->get());
  }
  void dismiss() { ASSERT_TRUE(reminder_action(shell_, "dismiss")); }
  void set_prompt(records::MeetingPrompt prompt) {
    ASSERT_TRUE(testing::change_machine_settings(
        *rec_.state, [&](records::MachineSettings& m) { m.meeting_prompt = prompt; }));
  }
  void start_recording() { ASSERT_TRUE(rec_.begin(shell_)); }

  testing::FakeRecording rec_;
  InMemoryShell shell_;
  std::optional<MeetingDetector> detector_;
  bool ready_ = true;
  std::vector<std::string> apps_;
  int end_checks_ = 0;
};

TEST_F(MeetingDetectTest, OnePromptAfterFiveSecondsOfMicrophoneUse) {
  apps_ = {"Zoom"};
  run_for(4s);
  apps_.clear();
  run_for(2s);
  EXPECT_EQ(prompts(), 0);

  apps_ = {"Zoom"};
  run_for(6s);
  EXPECT_EQ(prompts(), 1);
  EXPECT_EQ(payload(), R"({"kind":"meeting"})");
  EXPECT_TRUE(shell_.is_window_visible("reminder"));
  // The same spell raises no second one, also once the prompt is gone.
  dismiss();
  run_for(60s);
  EXPECT_EQ(prompts(), 1);
}

TEST_F(MeetingDetectTest, ANewSpellWithinThreeHundredSecondsIsSuppressed) {
  apps_ = {"Zoom"};
  run_for(6s);
  ASSERT_EQ(prompts(), 1);
  dismiss();
  apps_.clear();
  run_for(2s);
  apps_ = {"Meet"};
  run_for(60s);
  EXPECT_EQ(prompts(), 1);
  apps_.clear();
  run_for(240s);
  apps_ = {"Meet"};
  run_for(10s);
  EXPECT_EQ(prompts(), 2);
}

// The monotonic clock stands still while the machine sleeps: a lid closed
// for an hour between two meetings is an hour between their prompts. A
// clock set back shortens nothing.
TEST_F(MeetingDetectTest, TimeAsleepCountsTowardsTheGapBetweenTwoPrompts) {
  struct Case {
    std::chrono::hours wall_step;  // wall time gone by with no monotonic time
    int prompts;
  };
  for (const Case c : {Case{1h, 2}, Case{-1h, 1}}) {
    SCOPED_TRACE(c.wall_step.count());
    const int before = prompts();
    apps_ = {"Zoom"};
    run_for(6s);
    ASSERT_EQ(prompts() - before, 1);
    dismiss();
    apps_.clear();
    run_for(2s);
    rec_.clock.set_wall(rec_.clock.wall_now() + c.wall_step);
    apps_ = {"Meet"};
    run_for(10s);
    EXPECT_EQ(prompts() - before, c.prompts);
    dismiss();
    apps_.clear();
    run_for(300s);
  }
}

TEST_F(MeetingDetectTest, TheEndOfASnoozeClearsTheLastPrompt) {
  apps_ = {"Zoom"};
  run_for(6s);
  ASSERT_EQ(prompts(), 1);
  dismiss();
  const auto now = static_cast<std::uint64_t>(common::unix_now_secs(rec_.clock));
  set_prompt(records::MeetingPrompt{true, now + 30, true});
  apps_.clear();
  run_for(2s);
  apps_ = {"Zoom"};
  run_for(20s);
  EXPECT_EQ(prompts(), 1);
  // Snooze over, well within 300 s of the first prompt.
  run_for(20s);
  EXPECT_EQ(prompts(), 2);

  // Never again while the vault is locked or the profile is not ready.
  dismiss();
  ready_ = false;
  apps_.clear();
  run_for(2s);
  apps_ = {"Zoom"};
  run_for(600s);
  EXPECT_EQ(prompts(), 2);
}

// The system clock set back during a snooze does not stretch it; set
// forward, it ends the snooze early, as after a suspend.
TEST_F(MeetingDetectTest, ASnoozeLastsItsLengthWhenTheClockIsSet) {
  struct Case {
    std::chrono::hours step;
    int prompts_within;  // prompts before the snooze's own 60 s are over
  };
  for (const Case c : {Case{-3h, 0}, Case{3h, 1}}) {
    SCOPED_TRACE(c.step.count());
    const int before = prompts();
    const auto now = static_cast<std::uint64_t>(common::unix_now_secs(rec_.clock));
    set_prompt(records::MeetingPrompt{true, now + 60, true});
    apps_ = {"Zoom"};
    run_for(20s);
    rec_.clock.set_wall(rec_.clock.wall_now() + c.step);
    run_for(30s);
    EXPECT_EQ(prompts() - before, c.prompts_within);
    run_for(20s);
    EXPECT_EQ(prompts() - before, 1);
    dismiss();
    apps_.clear();
    run_for(300s);
  }
}

TEST_F(MeetingDetectTest, PausedRecordingRaisesNoPrompt) {
  start_recording();
  ASSERT_TRUE(pause_active_session(*rec_.state, *rec_.handle, rec_.clock));
  apps_ = {"Zoom"};
  run_for(20s);
  apps_.clear();
  run_for(20s);
  EXPECT_EQ(prompts(), 0);
  EXPECT_EQ(end_checks_, 0);
}

TEST_F(MeetingDetectTest, RecordingWithStopEnabledShowsTheMeetingEndedPrompt) {
  start_recording();
  apps_ = {"Zoom"};
  run_for(10s);
  EXPECT_EQ(prompts(), 0);
  apps_.clear();
  run_for(2s);
  EXPECT_EQ(prompts(), 1);
  EXPECT_EQ(payload(), R"({"kind":"meeting_ended","app":"Zoom"})");
  // While the prompt shows, the detector is not advanced.
  const int checks = end_checks_;
  run_for(10s);
  EXPECT_EQ(end_checks_, checks);

  dismiss();
  set_prompt(records::MeetingPrompt{true, std::nullopt, false});
  const int before = end_checks_;
  run_for(10s);
  EXPECT_EQ(end_checks_, before);
  EXPECT_EQ(prompts(), 1);
}

// A recording that starts under a meeting prompt takes it down, and the
// end of the call can then be offered; a recording that ends under its
// meeting-ended prompt takes that one down, so its Stop reaches no later
// recording.
TEST_F(MeetingDetectTest, APromptTheRecordingOutdatedIsTakenDown) {
  apps_ = {"Zoom"};
  run_for(6s);
  ASSERT_EQ(prompts(), 1);
  ASSERT_TRUE(shell_.is_window_visible("reminder"));
  start_recording();
  run_for(0s);
  EXPECT_FALSE(shell_.is_window_visible("reminder"));
  apps_.clear();
  run_for(2s);
  EXPECT_EQ(prompts(), 2);
  EXPECT_EQ(payload(), R"({"kind":"meeting_ended","app":"Zoom"})");
  ASSERT_TRUE(shell_.is_window_visible("reminder"));

  ASSERT_TRUE(rec_.stop(shell_));
  run_for(0s);
  EXPECT_FALSE(shell_.is_window_visible("reminder"));
  // A calendar prompt stays whatever the recording does.
  ASSERT_TRUE(show_reminder(shell_, CalendarPrompt{"Weekly sync"}, kReminderHeight));
  run_for(2s);
  start_recording();
  run_for(2s);
  EXPECT_TRUE(shell_.is_window_visible("reminder"));
}

// What one recording's call armed is not carried into the next one, even
// when that one starts before the loop has seen none running.
TEST_F(MeetingDetectTest, ANewRecordingBetweenTwoPassesDetectsItsOwnCallEnd) {
  auto state = std::make_shared<desktop::MeetingEndState>();
  MeetingDetectPorts ports = base_ports();
  ports.detect_meeting_end = [state](const std::vector<std::string>& apps, bool quiet,
                                     std::chrono::steady_clock::time_point now) {
    return desktop::detect_meeting_end(*state, apps, quiet, now);
  };
  ports.reset_meeting_end = [state] { desktop::reset_meeting_end(*state); };
  detector_.emplace(shell_, std::move(ports));

  start_recording();
  apps_ = {"Zoom"};
  run_for(6s);
  ASSERT_EQ(state->armed.count("Zoom"), 1u);
  ASSERT_TRUE(rec_.stop(shell_));
  ASSERT_TRUE(rec_.begin(shell_, "tamsu-200"));
  apps_.clear();
  run_for(10s);
  EXPECT_EQ(prompts(), 0);
  apps_ = {"Meet"};
  run_for(6s);
  apps_.clear();
  run_for(6s);
  EXPECT_EQ(prompts(), 1);
  EXPECT_EQ(payload(), R"({"kind":"meeting_ended","app":"Meet"})");
}

// A meeting-ended prompt of one recording left on screen when another
// starts before a pass saw none running: its Stop would end the new one.
TEST_F(MeetingDetectTest, AnotherRecordingTakesDownTheLastOnesEndedPrompt) {
  start_recording();
  run_for(0s);
  ASSERT_EQ(payload(), R"({"kind":"meeting_ended","app":"Zoom"})");
  ASSERT_TRUE(shell_.is_window_visible("reminder"));
  ASSERT_TRUE(rec_.stop(shell_));
  ASSERT_TRUE(rec_.begin(shell_, "tamsu-200"));
  apps_ = {"Zoom"};
  run_for(0s);
  EXPECT_FALSE(shell_.is_window_visible("reminder"));
}

// The call that comes back under its meeting-ended prompt: once its
// application has held the microphone again for 5 s the prompt goes (its
// Stop would end a call that goes on), and the next end is offered anew; a
// shorter return leaves it.
TEST_F(MeetingDetectTest, ACallThatComesBackTakesDownItsEndedPrompt) {
  start_recording();
  apps_ = {"Zoom"};
  run_for(6s);
  apps_.clear();
  run_for(0s);
  ASSERT_EQ(prompts(), 1);
  ASSERT_TRUE(shell_.is_window_visible("reminder"));

  apps_ = {"Zoom"};
  run_for(2s);
  apps_.clear();
  run_for(2s);
  EXPECT_TRUE(shell_.is_window_visible("reminder"));
  apps_ = {"Zoom", "Slack"};
  run_for(2s);
  EXPECT_TRUE(shell_.is_window_visible("reminder"));
  run_for(2s);
  EXPECT_FALSE(shell_.is_window_visible("reminder"));
  apps_.clear();
  run_for(0s);
  EXPECT_EQ(prompts(), 2);
  EXPECT_TRUE(shell_.is_window_visible("reminder"));
}

TEST(MeetingDetectThread, StopsWithinAPass) {
  InMemoryShell shell;
  MeetingDetectPorts ports;
  std::atomic<int> passes{0};
  ports.ready = [&] {
    ++passes;
    return false;
  };
  auto loop = MeetingDetectThread::start(shell, std::move(ports), 5ms);
  for (int i = 0; i < 400 && passes.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  const auto began = std::chrono::steady_clock::now();
  loop.reset();
  EXPECT_GE(passes.load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

// A pass held up in the sound server (a pactl call waits up to its 10 s)
// does not hold up the exit: the thread is handed to the late joiner, which
// joins it once the pass ends.
TEST(MeetingDetectThread, APassHeldUpIsLeftToTheLateJoinerAtItsBound) {
  InMemoryShell shell;
  MeetingDetectPorts ports;
  auto in_pass = std::make_shared<std::atomic<bool>>(false);
  ports.ready = [in_pass] {
    in_pass->store(true);
    std::this_thread::sleep_for(4s);
    return false;
  };
  auto loop = MeetingDetectThread::start(shell, std::move(ports), 5ms);
  for (int i = 0; i < 400 && !in_pass->load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(in_pass->load());
  const auto began = std::chrono::steady_clock::now();
  loop.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  // The pass ends and its thread is joined, before the shell it reads goes.
  EXPECT_EQ(runtime::join_late_threads(10s), 0u);
}

// ---- exit -------------------------------------------------------------------

}  // namespace
}  // namespace tamsu::app
