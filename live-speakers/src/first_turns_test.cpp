#include "tamsu/live_speakers/first_turns.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace tamsu::live_speakers {
namespace {

// Frames [from, to) of `slot` set in `activity`, grown as needed.
void speak(std::vector<std::uint8_t>& activity, std::uint8_t slot, std::uint64_t from,
           std::uint64_t to) {
  if (activity.size() < to) activity.resize(to, 0);
  for (std::uint64_t f = from; f < to; ++f) activity[f] |= static_cast<std::uint8_t>(1U << slot);
}

TEST(FirstTurns, ARunOfTwentyFramesIsATurnAndTheFirstStays) {
  FirstTurnTracker tracker;
  std::vector<std::uint8_t> activity;
  speak(activity, 2, 0, 19);
  activity.resize(40, 0);
  speak(activity, 7, 10, 30);
  track_first_turns(tracker, activity, 0.4);
  // 19 frames are no turn; 20 are.
  ASSERT_EQ(tracker.first_turn.size(), 1U);
  EXPECT_EQ(tracker.first_turn.at(7), (std::pair<std::uint64_t, std::uint64_t>{10, 30}));

  // A later, longer turn of the same slot leaves its first one alone.
  speak(activity, 7, 50, 120);
  activity.resize(130, 0);
  track_first_turns(tracker, activity, 1.3);
  EXPECT_EQ(tracker.first_turn.at(7), (std::pair<std::uint64_t, std::uint64_t>{10, 30}));
  EXPECT_EQ(tracker.latency_frames, 90U);
}

TEST(FirstTurns, AnOpenRunKeepsTheEndOfItsFirstReportAndEachFrameCountsOnce) {
  FirstTurnTracker tracker;
  std::vector<std::uint8_t> activity;
  speak(activity, 0, 0, 30);
  track_first_turns(tracker, activity, 0.5);
  speak(activity, 0, 30, 60);
  track_first_turns(tracker, activity, 0.8);
  EXPECT_EQ(tracker.first_turn.at(0), (std::pair<std::uint64_t, std::uint64_t>{0, 30}));
  // Frames 0..29 first reported at 0.5 s, 30..59 at 0.8 s.
  EXPECT_EQ(tracker.latency_frames, 60U);
  EXPECT_NEAR(tracker.latency_sum_s, (15.0 - 4.35) + (24.0 - 13.35), 1e-9);

  // A frame two slots share is counted once.
  speak(activity, 0, 60, 70);
  speak(activity, 1, 60, 90);
  track_first_turns(tracker, activity, 0.9);
  EXPECT_EQ(tracker.latency_frames, 90U);
  EXPECT_EQ(tracker.first_turn.at(1), (std::pair<std::uint64_t, std::uint64_t>{60, 90}));
}

// An hour of one voice that never stops, read 20 ms at a time as the
// recording's file grows: the open run is reported on every call, and each
// call takes in only its new frames (walking the run from its start each
// time made every minute of a run cost more than the one before).
TEST(FirstTurns, ALongOpenRunCostsOnlyItsNewFramesPerCall) {
  FirstTurnTracker tracker;
  std::vector<std::uint8_t> activity;
  constexpr std::uint64_t kFrames = 60 * 60 * 100;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t n = 2; n <= kFrames; n += 2) {
    activity.resize(n, 1);
    track_first_turns(tracker, activity, static_cast<double>(n) / kActivityFramesPerSecond);
  }
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A bound far above the linear walk (0.06 s here) and far below the
  // walk from the run's start at every call (11 s), so a loaded or
  // sanitized run stays inside it.
  EXPECT_LT(spent, 3.0) << "11 s when every call walked the run";
  EXPECT_EQ(tracker.first_turn.at(0), (std::pair<std::uint64_t, std::uint64_t>{0, 20}));
  // Each frame counted once: the first 20 when the run became a turn, every
  // later one 10 or 20 ms after its own time.
  ASSERT_EQ(tracker.latency_frames, kFrames);
  const double first = 2.1;  // (20 + 19 + ... + 1) / 100
  const double rest = static_cast<double>(kFrames - 20) / 2 * (0.01 + 0.02);
  EXPECT_NEAR(tracker.latency_sum_s, first + rest, 1e-6);
}

}  // namespace
}  // namespace tamsu::live_speakers
