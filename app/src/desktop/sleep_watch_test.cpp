/*
 * Drives the sleep watch through suspend and resume without a real power monitor. The fixture
 * keeps the callback and the hold predicate that the watch hands to its monitor, and the tests
 * call them directly. The callback returns once the reaction thread has acknowledged, so events,
 * manifest and recorder state can be checked straight after it, with no polling. Each test starts
 * the watch before using either function.
 */
#include "tamsu/app/desktop/sleep_watch.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/session_segments.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

using system_sleep::PowerEvent;

// The watch on a real recorder, with the monitor's callback called as the
// monitor thread would.
class SleepWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { rec_.install(shell_); }

  std::unique_ptr<SleepWatch> start_watch() {
    SleepWatchPorts ports;
    ports.recording = testing::FakeRecording::sleep_target;
    // The first event is stamped 1000 and the second 1001, the numbers expected in the payloads
    // below.
    ports.now_unix_seconds = [this] { return next_time_++; };
    ports.start_monitor = [this](system_sleep::PowerEventCallback on_event,
                                 system_sleep::HoldPredicate hold) {
      // Keeping the callback here also keeps its end of the channel open after the watch is gone,
      // so the reaction thread ends through the stop flag, within about 250 ms.
      on_event_ = std::move(on_event);
      hold_ = std::move(hold);
      // A monitor object is still returned, because a null one would make the start fail.
      return std::make_unique<system_sleep::PowerMonitor>();
    };
    return start_sleep_watch(shell_, ports);
  }

  void start_recording() {
    auto started = rec_.begin(shell_, "tamsu-100");
    ASSERT_TRUE(started) << fmt_app_error(started.error());
  }

  // The folder name is the session id given to begin().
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
  // Leaves out the events sent by the start of the recording itself.
  const std::size_t before = shell_.events().size();

  on_event_(PowerEvent::Suspend);
  // A suspend only reports the new state; the slept event waits for the wake, when both times are
  // known.
  EXPECT_EQ(recording_events(before), (std::vector<std::string>{"recording:snapshot"}));
  EXPECT_TRUE(hold_());  // paused still counts as recording
  on_event_(PowerEvent::Resume);
  EXPECT_EQ(
      recording_events(before),
      (std::vector<std::string>{"recording:snapshot", "recording:snapshot", "recording:slept"}));
  // The slept event must be the last one sent, after the snapshot that shows the recording running
  // again.
  EXPECT_EQ(shell_.events().back().payload,
            R"({"session_id":"tamsu-100","paused_at_unix_seconds":1000,)"
            R"("resumed_at_unix_seconds":1001,"resumed":true})");

  auto manifest = recording::read_session_manifest(folder());
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  // The first segment may have no reason or some other one, but the sleep must not be put down to
  // it.
  EXPECT_FALSE(manifest->recording_segments[0].reason.has_value() &&
               *manifest->recording_segments[0].reason == "system_sleep");
  EXPECT_EQ(manifest->recording_segments[1].reason, "system_sleep");
  // The segment opened after the wake is still being recorded, so it has no stop time yet.
  EXPECT_FALSE(manifest->recording_segments[1].stopped_at_unix_seconds);
}

// The wake's resume finds the stream not ready and opens no chunk: the
// recording stays paused and says so, instead of reading as running with
// nothing recorded.
TEST_F(SleepWatchTest, AWakeWhoseChunkDoesNotOpenLeavesItPausedAndSaysSo) {
  auto watch = start_watch();
  ASSERT_TRUE(watch);
  start_recording();
  on_event_(PowerEvent::Suspend);
  {
    std::lock_guard lock(rec_.capture->mutex);
    // Just one open fails: the one made by the wake. The resume further down then succeeds.
    rec_.capture->failing_opens = 1;
  }
  on_event_(PowerEvent::Resume);
  EXPECT_EQ(shell_.events().back().name, "recording:slept");
  // Both times are still reported; only resumed tells this case from a normal wake.
  EXPECT_EQ(shell_.events().back().payload,
            R"({"session_id":"tamsu-100","paused_at_unix_seconds":1000,)"
            R"("resumed_at_unix_seconds":1001,"resumed":false})");
  auto handle = shell_.states().get<recording::ActiveRecordingHandle>();
  ASSERT_TRUE(handle);
  auto snapshot = recording::active_recording_snapshot(*handle);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, records::RecorderState::Paused);
  // The user's resume then records again.
  auto target = testing::FakeRecording::sleep_target(shell_);
  ASSERT_TRUE(target);
  auto resumed = target->resume();
  ASSERT_TRUE(resumed) << resumed.error();
  snapshot = recording::active_recording_snapshot(*handle);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->state, records::RecorderState::Recording);
}

// Capture runs before the recording is in the slot: a sleep then must wait
// for the pause as for a running recording.
TEST_F(SleepWatchTest, AStartInProgressHoldsOffSleep) {
  auto watch = start_watch();
  ASSERT_TRUE(watch);
  auto handle = shell_.states().get<recording::ActiveRecordingHandle>();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(hold_());
  // Only the starting flag is set and no recording is active, so the predicate can be true through
  // that flag alone.
  handle->starting.store(true);
  EXPECT_TRUE(hold_());
  handle->starting.store(false);
  EXPECT_FALSE(hold_());
}

TEST_F(SleepWatchTest, WithoutARecordingNothingIsSent) {
  auto watch = start_watch();
  ASSERT_TRUE(watch);
  // Both calls still wait for the reaction to finish, so the empty list is not just a check made
  // too early.
  on_event_(PowerEvent::Suspend);
  on_event_(PowerEvent::Resume);
  EXPECT_TRUE(recording_events().empty());
}

// The other ports can stay unset, since without a monitor no event arrives. The reaction thread is
// already running when the monitor is refused, so returning from this test also shows that it was
// stopped and joined.
TEST_F(SleepWatchTest, NoMonitorNoWatch) {
  SleepWatchPorts ports;
  ports.start_monitor = [](system_sleep::PowerEventCallback, system_sleep::HoldPredicate) {
    return std::unique_ptr<system_sleep::PowerMonitor>();
  };
  EXPECT_FALSE(start_sleep_watch(shell_, ports));
}

}  // namespace
}  // namespace tamsu::app
