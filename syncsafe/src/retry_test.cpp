/*
 * Tests the retry loop and its choice of errors, mostly on simulated time. A Script or a lambda
 * plays the attempt, MsSleeper records the delays asked for, and log::Capture collects the log
 * lines, so the tests can compare attempts, waits and messages exactly. Only the last test uses
 * the system sleeper and really waits.
 */
#include "tamsu/syncsafe/retry.hpp"

#include <cerrno>
#include <chrono>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "test_dir.hpp"

namespace tamsu::syncsafe {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(IsTransientIoError, RetriesOnlyTheListedErrors) {
  struct Case {
    IoError error;
    bool transient;
  };
  // EPIPE and BrokenPipe show the split: from_errno(EPIPE) carries the number and is retried,
  // while the same kind made by with_message has no number and is not. Interrupted and
  // PermissionDenied pass by kind alone.
  const Case cases[] = {
      {IoError::from_errno(EACCES), true},
      {IoError::from_errno(EPERM), true},
      {IoError::from_errno(EINTR), true},
      {IoError::from_errno(EIO), true},
      {IoError::from_errno(EPIPE), true},
      {IoError::from_errno(EDOM), true},
      {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(ENOSPC), false},
      {IoError::from_errno(EROFS), false},
      {IoError::from_errno(EEXIST), false},
      {IoError::with_message(IoErrorKind::Interrupted, "made here"), true},
      {IoError::with_message(IoErrorKind::PermissionDenied, "made here"), true},
      // The raw number decides, not the message, for errors made here.
      {IoError::with_message(IoErrorKind::Other, "Input/output error (os error 5)"), false},
      {IoError::with_message(IoErrorKind::BrokenPipe, "made here"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_transient_io_error(c.error), c.transient) << c.error.debug();
  }
}

// An attempt that fails with the given errors in turn, then succeeds.
struct Script {
  std::vector<IoError> failures;
  // Counts the successful attempt too, so it ends at one more than the failures when the script
  // succeeds.
  int calls = 0;

  [[nodiscard]] std::expected<int, IoError> operator()() {
    // The old count is the zero-based index of this attempt. With two failures, calls 0 and 1 fail
    // and call 2 returns 2, so the value of a success equals the number of retries before it.
    const int call = calls++;
    if (call < static_cast<int>(failures.size())) {
      return std::unexpected(failures[static_cast<std::size_t>(call)]);
    }
    return call;
  }
};

TEST(WithRetries, FirstSuccessNeitherSleepsNorLogs) {
  log::Capture cap;
  MsSleeper sleeper;
  Script script;
  auto result = with_retries(script, sleeper);
  ASSERT_TRUE(result.has_value());
  // Reading the count here works only because with_retries calls this very object and not a copy.
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(cap.count_containing("syncsafe:"), 0);
}

TEST(WithRetries, SuccessAfterRetriesLogsOnce) {
  struct Case {
    int failures;
    const char* line;
    std::vector<std::uint64_t> sleeps;
  };
  // One and two failures cover both endings of the logged word, and the second row shows the delay
  // growing from 20 to 50.
  const Case cases[] = {
      {1, "syncsafe: succeeded after 1 retry", {20}},
      {2, "syncsafe: succeeded after 2 retries", {20, 50}},
  };
  for (const Case& c : cases) {
    log::Capture cap;
    MsSleeper sleeper;
    Script script{
        std::vector<IoError>(static_cast<std::size_t>(c.failures), IoError::from_errno(EACCES))};
    auto result = with_retries(script, sleeper);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.failures);
    EXPECT_EQ(script.calls, c.failures + 1);
    EXPECT_EQ(sleeper.sleeps(), c.sleeps);
    EXPECT_EQ(cap.count(c.line), 1);
    EXPECT_EQ(cap.count_containing("syncsafe:"), 1);
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(records[0].target, "tamsu::syncsafe");
  }
}

TEST(WithRetries, NonTransientErrorReturnsAfterOneAttempt) {
  log::Capture cap;
  MsSleeper sleeper;
  // The script would succeed on a second call, so a wrong retry would show up as a success.
  Script script{{IoError::from_errno(ENOENT, "/x")}};
  auto result = with_retries(script, sleeper);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(script.calls, 1);
  EXPECT_TRUE(sleeper.sleeps().empty());
  EXPECT_EQ(cap.count_containing("syncsafe:"), 0);
}

TEST(WithRetries, EightTransientFailuresSleepTheWholeScheduleAndReturnTheLast) {
  log::Capture cap;
  MsSleeper sleeper;
  std::vector<IoError> failures;
  // Nine failures are scripted for eight attempts, so an attempt too many would fail as well and
  // raise the call count to 9 instead of ending in success.
  for (int i = 0; i < 9; ++i) {
    failures.push_back(IoError::with_message(IoErrorKind::Interrupted, fmt::format("try {}", i)));
  }
  // Index 7 is the eighth and last attempt. Its error differs from the others in number and path,
  // which proves that the last error is returned and not an earlier one.
  failures[7] = IoError::from_errno(EIO, "/eighth");
  Script script{failures};
  auto result = with_retries(script, sleeper);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(script.calls, 8);
  EXPECT_THAT(sleeper.sleeps(), ElementsAreArray(RETRY_DELAYS_MS));
  const std::vector<std::uint64_t> sleeps = sleeper.sleeps();
  EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0}), 3920u);
  EXPECT_EQ(result.error().raw_os_error(), EIO);
  EXPECT_EQ(result.error().path(), "/eighth");
  // Giving up logs nothing under this prefix; the caller learns of it from the returned error.
  EXPECT_EQ(cap.count_containing("syncsafe:"), 0);
}

TEST(WithRetries, NonTransientAfterTransientEndsTheLoop) {
  MsSleeper sleeper;
  Script script{
      {IoError::from_errno(EACCES), IoError::from_errno(EINTR), IoError::from_errno(ENOSPC)}};
  auto result = with_retries(script, sleeper);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(script.calls, 3);
  // Each of the two transient failures is followed by a wait; ENOSPC ends the loop at once, with
  // no third wait.
  EXPECT_THAT(sleeper.sleeps(), ElementsAre(20, 50));
}

TEST(WithRetries, HeldForOneSecondSucceedsOnTheSeventhAttempt) {
  log::Capture cap;
  MsSleeper sleeper;
  std::vector<std::uint64_t> starts;
  // Succeeds without a value, so this also covers attempts that return std::expected<void,
  // IoError>. The simulated clock moves on only through the sleeper's waits.
  auto attempt = [&]() -> std::expected<void, IoError> {
    starts.push_back(sleeper.now_ms());
    if (sleeper.now_ms() < 1000) return std::unexpected(IoError::from_errno(EACCES));
    return {};
  };
  ASSERT_TRUE(with_retries(attempt, sleeper).has_value());
  // Each start is the sum of the waits before it: 20, 50, 100, 250, 500 and 1000. The sixth
  // attempt at 920 still falls short of 1000, so the next wait carries the seventh to 1920.
  EXPECT_THAT(starts, ElementsAre(0, 20, 70, 170, 420, 920, 1920));
  EXPECT_EQ(cap.count("syncsafe: succeeded after 6 retries"), 1);
}

TEST(SystemSleeper, SleepsAtLeastTheAskedTime) {
  const auto start = std::chrono::steady_clock::now();
  system_sleeper().sleep_for(std::chrono::milliseconds(20));
  // Only a lower bound is checked, since the system may wake a sleeper late. The steady clock
  // keeps changes to the wall time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace tamsu::syncsafe
