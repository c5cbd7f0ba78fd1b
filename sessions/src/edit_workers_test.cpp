/*
 * Checks the step runner with steps that record what ran and on which thread, and with steps that
 * hold each other in place until a failure is certain to find them running. The worker count is
 * checked on its own as plain arithmetic. Waits inside steps end after five seconds, so a lost
 * stop signal shows as a failed check and not as a hang.
 */
#include "edit_workers.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::sessions {
namespace {

TEST(EditSteps, EveryStepRunsOnceAcrossTheWorkers) {
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(workers);
    std::mutex mutex;
    // A multiset, so that a step run twice shows as a count of 2.
    std::multiset<std::size_t> ran;
    std::set<std::string> threads;
    auto done = run_edit_steps(100, workers, [&](std::size_t i, const std::atomic<bool>&) {
      std::lock_guard lock(mutex);
      ran.insert(i);
      threads.insert(runtime::current_thread_name());
      return Result<void>{};
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(ran.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
    // An upper bound only, since a worker may find the steps gone before it gets one.
    EXPECT_LE(threads.size(), workers);
    const std::string caller = runtime::current_thread_name();
    for (const std::string& name : threads) {
      if (workers == 1) {
        EXPECT_EQ(name, caller) << "one worker is the calling thread";
      }
      if (name != caller) {
        EXPECT_TRUE(name.starts_with("tamsu-edit-")) << name;
      }
    }
  }
}

// The first step fails (by its error or by throwing) while the others are
// under way: they are told to stop, the steps not begun never start, and
// the error returned is the first failure's, not a cancelled step's.
TEST(EditSteps, TheFirstFailureCancelsTheRest) {
  struct Case {
    const char* name;
    bool throws;
    std::string text;
  };
  const Case cases[] = {{"returns an error", false, "step 0 failed"},
                        {"throws", true, "step 0 threw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> others_running{0};
    auto done = run_edit_steps(50, 3, [&](std::size_t i, const std::atomic<bool>& cancel) {
      ++started;
      if (i == 0) {
        // Fail only once the two other workers are inside their steps.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Without this wait step 0 could fail before the others had drawn a step, and fewer than 3
        // would have started.
        while (others_running < 2 && std::chrono::steady_clock::now() < limit)
          std::this_thread::yield();
        if (c.throws) throw std::runtime_error(c.text);
        return Result<void>(std::unexpected(SessionError::of(SessionError::Kind::Io, c.text)));
      }
      ++others_running;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!cancel && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      // These errors come after step 0's and must not replace it in the result.
      return Result<void>(std::unexpected(
          SessionError::of(SessionError::Kind::Io, cancel ? "cancelled" : "never told to stop")));
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), SessionError::of(SessionError::Kind::Io, c.text));
    // Steps 1 and 2 hold their workers until the stop, so none of them can draw index 3.
    EXPECT_EQ(started, 3u) << "no step starts after the failure";
  }
}

TEST(EditSteps, WorkerCount) {
  EXPECT_EQ(edit_worker_count(44, 3), 3u);
  EXPECT_EQ(edit_worker_count(2, 8), 2u);
  EXPECT_EQ(edit_worker_count(0, 0), 1u);
  // With 0 asked the count depends on the machine's processors, so only its bounds are checked.
  EXPECT_GE(edit_worker_count(44, 0), 1u);
  EXPECT_LE(edit_worker_count(44, 0), kMaxEditWorkers);
}

}  // namespace
}  // namespace tamsu::sessions
