#include "tamsu/recording/active_recording.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;

TEST(ActiveRecording, SessionIdsOfFolders) {
  EXPECT_EQ(folder_session_id("/p/sessions/tamsu-1"), "tamsu-1");
  EXPECT_EQ(folder_session_id("/p/sessions/tamsu-1/"), "tamsu-1");
  EXPECT_FALSE(folder_session_id(std::string("/p/sessions/bad\xff")));
  EXPECT_FALSE(folder_session_id("/"));
}

TEST(ActiveRecording, ATeardownCountWaitsForZeroOrGivesUpOnTheClock) {
  PendingTeardowns teardowns;
  common::FakeClock clock;
  EXPECT_TRUE(teardowns.wait_for_zero(clock, 30s));
  teardowns.note();
  teardowns.note();
  EXPECT_EQ(teardowns.count(), 2u);
  // The clock runs past the budget while the teardowns go on.
  auto gave_up =
      std::async(std::launch::async, [&] { return teardowns.wait_for_zero(clock, 30s); });
  std::this_thread::sleep_for(50ms);
  clock.advance(31s);
  EXPECT_FALSE(gave_up.get());
  // Each end wakes the waiters; the last one lets them through.
  auto waited = std::async(std::launch::async, [&] { return teardowns.wait_for_zero(clock, 30s); });
  teardowns.end();
  teardowns.end();
  teardowns.end();  // one end too many leaves the count at zero
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(teardowns.count(), 0u);
}

struct CountedPin final : KeyPin {
  CountedPin(int& released, int& parked) : released_(released), parked_(parked) {}
  ~CountedPin() override { ++released_; }
  void park() override { ++parked_; }
  int& released_;
  int& parked_;
};

TEST(ActiveRecording, AFinishedSessionKeepsOnePinUntilReleased) {
  int released = 0;
  int parked = 0;
  unpin_finished_session("tamsu-pin-1", std::make_unique<CountedPin>(released, parked));
  EXPECT_TRUE(has_finished_session_pin("tamsu-pin-1"));
  // Parked: the recording that took it has ended, so a lock drops its key.
  EXPECT_EQ(parked, 1);
  // A second pin for the id replaces the first.
  unpin_finished_session("tamsu-pin-1", std::make_unique<CountedPin>(released, parked));
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(release_finished_session_pin("tamsu-pin-1"));
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(has_finished_session_pin("tamsu-pin-1"));
  EXPECT_FALSE(release_finished_session_pin("tamsu-pin-1"));
}

}  // namespace
}  // namespace tamsu::recording
