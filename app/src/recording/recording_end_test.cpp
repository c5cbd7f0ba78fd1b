// The recording's stop at exit: a start in progress is waited for, up to
// a limit, then the recording is stopped as the stop command does.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

using namespace std::chrono_literals;

// A start that completes after `held` of sleeps (100 ms each).
class StartInProgress final : public common::Sleeper {
 public:
  StartInProgress(testing::FakeRecording& rec, ShellPort& shell, std::chrono::milliseconds held)
      : rec_(rec), shell_(shell), held_(held) {
    rec_.handle->starting.store(true);
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    slept += std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    if (slept < held_ || !rec_.handle->starting.load()) return;
    StartRequest request;
    request.mic_source_id = 41;
    rec_.handle->starting.store(false);
    auto started = begin_recording(shell_, request);
    ASSERT_TRUE(started);
    session_id = started->session_root.filename().string();
  }
  std::chrono::milliseconds slept{0};
  std::string session_id;

 private:
  testing::FakeRecording& rec_;
  ShellPort& shell_;
  std::chrono::milliseconds held_;
};

TEST(ExitSequence, WaitsForAStartInProgressThenStopsIt) {
  testing::FakeRecording rec;
  InMemoryShell shell;
  rec.install(shell);
  StartInProgress start(rec, shell, 3s);
  log::Capture logs;
  on_run_event(shell, start);
  EXPECT_EQ(start.slept, 3s);
  ASSERT_FALSE(start.session_id.empty());
  {
    auto lock = rec.handle->lock();
    EXPECT_EQ(rec.handle->slot(), nullptr);
  }
  EXPECT_EQ(logs.count("app exit: flushing active recording"), 1);
  // The key stays cached for finalization.
  EXPECT_TRUE(recording::has_finished_session_pin(start.session_id));
  EXPECT_TRUE(recording::release_finished_session_pin(start.session_id));
}

TEST(ExitSequence, GivesUpOnAStartAfterEightSeconds) {
  testing::FakeRecording rec;
  InMemoryShell shell;
  rec.install(shell);
  StartInProgress start(rec, shell, 10s);
  on_run_event(shell, start);
  EXPECT_EQ(start.slept, 8s);
  EXPECT_TRUE(start.session_id.empty());
  rec.handle->starting.store(false);
}

// A profile switch or move restarts the program through the subsystems'
// exit steps alone, then replaces the process: the recording's step must
// wait for a start in progress as quitting does, or the start lands in the
// slot after the step and the new program image cuts it off unstopped.
TEST(ExitSequence, TheRestartsStopStepWaitsForAStartInProgress) {
  testing::FakeRecording rec;
  InMemoryShell shell;
  rec.install(shell);
  StartInProgress start(rec, shell, 3s);
  rec.services->sleeper = &start;
  stop_recording_at_exit(shell);
  EXPECT_EQ(start.slept, 3s);
  ASSERT_FALSE(start.session_id.empty());
  {
    auto lock = rec.handle->lock();
    EXPECT_EQ(rec.handle->slot(), nullptr);
  }
  EXPECT_TRUE(recording::release_finished_session_pin(start.session_id));
}

// The user stopped the recording and quit at once: the exit finds no
// recording in the slot, yet its stop still closes the files. The exit
// waits for it, as the process ends right after; so does the restart's
// stop step.
TEST(ExitSequence, LetsAStopUnderWayFinishBeforeTheProcessEnds) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "quit");
    testing::FakeRecording rec;
    InMemoryShell shell;
    rec.install(shell);
    auto started = rec.begin(shell);
    ASSERT_TRUE(started);
    const std::string id = started->session_root.filename().string();
    rec.capture->write_frames(10);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
      std::lock_guard lock(rec.capture->mutex);
      rec.capture->after_stop = [&entered, released] {
        entered.set_value();
        released.wait();
      };
    }
    auto stop = std::async(std::launch::async, [&] { return rec.stop(shell); });
    entered.get_future().wait();
    auto exit = std::async(std::launch::async, [&] {
      if (restart) {
        stop_recording_at_exit(shell);
      } else {
        on_run_event(shell, common::real_sleeper());
      }
    });
    EXPECT_EQ(exit.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    exit.wait();
    EXPECT_EQ(rec.handle->teardowns->count(), 0u);
    auto stopped = stop.get();
    EXPECT_TRUE(stopped) << fmt_app_error(stopped.error());
    EXPECT_TRUE(recording::release_finished_session_pin(id));
  }
}

}  // namespace
}  // namespace tamsu::app
