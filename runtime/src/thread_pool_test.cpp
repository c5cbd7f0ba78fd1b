#include "tamsu/runtime/thread_pool.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/threads.hpp"

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadPool, ThreadsCarryTheirNamesAndNiceValue) {
  int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ThreadPoolOptions options;
  options.name = "finalize-{}";
  options.threads = 2;
  options.nice = 10;
  auto pool = ThreadPool::create(options);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->thread_count(), 2u);

  // Two jobs that wait for each other must run on both threads at once.
  std::atomic<int> arrived{0};
  auto job = [&arrived] {
    ++arrived;
    auto deadline = Clock::now() + 5s;
    while (arrived.load() < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    return std::pair{current_thread_name(), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
  };
  auto first = pool->submit(job);
  auto second = pool->submit(job);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((std::set<std::string>{a->first, b->first}),
            (std::set<std::string>{"finalize-0", "finalize-1"}));
  EXPECT_EQ(a->second, 10);
  EXPECT_EQ(b->second, 10);
  // The caller's own priority is untouched.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own_nice);
}

TEST(ThreadPool, FinalizePoolUsesHalfTheCoresAtLowerPriority) {
  auto options = finalize_pool_options();
  EXPECT_EQ(options.name, "finalize-{}");
  EXPECT_EQ(options.threads, finalize_thread_count());
  ASSERT_TRUE(options.nice.has_value());
  EXPECT_GT(*options.nice, 0);
}

TEST(ThreadPool, ShutdownDropsQueuedJobsAndKeepsToItsLimit) {
  ThreadPoolOptions options;
  options.threads = 1;
  auto pool = ThreadPool::create(options);
  ASSERT_TRUE(pool.has_value());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto busy = pool->submit([release, started] {
    started->store(true);
    while (!release->load()) {
      std::this_thread::sleep_for(1ms);
    }
    return 1;
  });
  auto queued = pool->submit([] { return 2; });
  while (!started->load()) {
    std::this_thread::sleep_for(1ms);
  }

  auto start = Clock::now();
  EXPECT_FALSE(pool->shutdown(50ms));
  EXPECT_LT(Clock::now() - start, 500ms);
  auto dropped = queued.get_for(1s);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, ErrorKind::shut_down);
  auto late = pool->submit([] { return 3; }).get_for(1s);
  EXPECT_EQ(late.error().kind, ErrorKind::shut_down);

  // The job that was running finishes on its thread, which the late
  // joiner holds and joins once it ends.
  EXPECT_EQ(busy.get_for(1ms).error().kind, ErrorKind::timeout);
  EXPECT_EQ(threads_awaiting_join(), 1U);
  release->store(true);
  EXPECT_EQ(busy.get_for(5s).value(), 1);
  for (int i = 0; i < 500 && threads_awaiting_join() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(threads_awaiting_join(), 0U);
}

TEST(ThreadPool, LazyPoolStartsThreadsOnlyAsWorkArrives) {
  ThreadPoolOptions options;
  options.threads = 3;
  options.lazy = true;
  auto pool = ThreadPool::create(options);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->thread_count(), 0u);
  EXPECT_TRUE(pool->submit([] {}).get().has_value());
  EXPECT_EQ(pool->thread_count(), 1u);
  // A finished job leaves an idle thread that takes the next one.
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(pool->submit([] {}).get().has_value());
  EXPECT_EQ(pool->thread_count(), 1u);
}

// A thread that never ends holds up no other the late joiner was given: each
// is joined once it ends. At exit the joiner waits a limit for them, and
// names in the log the ones that still run.
TEST(LateJoin, AThreadThatNeverEndsHoldsUpNoOtherAndIsNamedAtExit) {
  log::Capture logs;
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread stuck([release] {
    set_current_thread_name("stuck-forever");
    while (!release->load()) std::this_thread::sleep_for(2ms);
  });
  std::thread brief([] {
    set_current_thread_name("brief-one");
    std::this_thread::sleep_for(50ms);
  });
  join_when_ended(std::move(stuck));
  join_when_ended(std::move(brief));
  EXPECT_EQ(threads_awaiting_join(), 2U);
  EXPECT_TRUE(tamsu::testing::wait_until([] { return threads_awaiting_join() == 1; }, 2s))
      << "the thread that ended waits behind the one that does not";
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("brief-one", 0));

  // Its limit, not the stuck thread's end: bounded well above 100 ms for a
  // loaded, instrumented run, which once took just over a second.
  const auto waiting = Clock::now();
  EXPECT_EQ(join_late_threads(100ms), 1U);
  EXPECT_LT(Clock::now() - waiting, 3s);
  EXPECT_EQ(logs.count_containing("thread \"stuck-forever\" still runs at exit"), 1);

  release->store(true);
  EXPECT_EQ(join_late_threads(5s), 0U);
  EXPECT_EQ(threads_awaiting_join(), 0U);
  EXPECT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-late-join", 0));
}

// In the process that made it, the pool is stopped; a child forked from
// that process has none of its threads, and its exit() leaves the pool as
// it is instead of waiting out the limit for them.
TEST(StopAtProcessExit, StopsThePoolOnlyInTheProcessThatMadeIt) {
  ThreadPoolOptions options;
  options.threads = 2;
  auto pool = ThreadPool::create(options);
  ASSERT_TRUE(pool.has_value());
  auto stop = std::make_unique<StopAtProcessExit>(*pool);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto start = Clock::now();
    stop.reset();
    ::_exit(Clock::now() - start < 1s ? 0 : 4);
  }
  int status = -1;
  const auto deadline = Clock::now() + 30s;
  while (::waitpid(child, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    (void)::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child waited for threads it does not have";

  EXPECT_TRUE(pool->submit([] { return 1; }).get().has_value());
  stop.reset();
  auto refused = pool->submit([] { return 2; }).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::shut_down);
}

// When no joiner thread can be started (the process is at its thread limit),
// the thread handed over stays held instead of ending the process.
TEST(LateJoin, AThreadHandedOverWhenNoJoinerCanStartIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto hand_over = [] {
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::thread held([release] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
    });
    // The limit does not bind the machine's own root: run as another user.
    if (getuid() == 0 && setuid(65534) != 0) std::_Exit(3);
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(4);
    join_when_ended(std::move(held));
    release->store(true);
    std::_Exit(threads_awaiting_join() == 1 ? 0 : 5);
  };
  EXPECT_EXIT(hand_over(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamsu::runtime
