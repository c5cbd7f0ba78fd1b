#include "tamsu/runtime/worker_thread.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;

using Outcome = std::expected<std::string, WorkerError>;

// Runs the worker through a task of the runtime, as a command would, and
// hands back its outcome.
template <class F>
Outcome through_task(Runtime& runtime, F work) {
  auto outcome = std::make_shared<std::optional<Outcome>>();
  auto task = runtime.spawn(
      "caller", [&runtime, outcome, work](CancellationToken token) -> boost::asio::awaitable<void> {
        // Made before the await: g++ 12 may destroy the temporaries of a
        // co_await expression twice.
        auto waiting = run_on_worker_thread(runtime, "tamsu-worker", work, token);
        outcome->emplace(co_await std::move(waiting));
      });
  EXPECT_TRUE(task.wait_for(10s).has_value());
  if (!outcome->has_value())
    return std::unexpected(WorkerError{WorkerError::Kind::join_failed, "no outcome"});
  return std::move(**outcome);
}

TEST(WorkerThread, ResultPanicAndNameReachTheCaller) {
  auto runtime = Runtime::create(RuntimeOptions{});
  ASSERT_TRUE(runtime);

  Outcome named = through_task(*runtime, [] { return current_thread_name(); });
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "tamsu-worker");

  Outcome thrown =
      through_task(*runtime, []() -> std::string { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, WorkerError::Kind::panicked);
  EXPECT_EQ(thrown.error().text, "os thread panicked");
}

TEST(WorkerThread, AJoinThatCannotRunIsReportedAndTheThreadStillJoined) {
  auto runtime = Runtime::create(RuntimeOptions{});
  ASSERT_TRUE(runtime);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto outcome = std::make_shared<std::optional<Outcome>>();
  auto task = runtime->spawn(
      "caller",
      [&rt = *runtime, outcome, finished](CancellationToken token) -> boost::asio::awaitable<void> {
        // A wait cancelled before the join ran: the worker goes on and is
        // joined on the pool.
        token.cancel();
        auto waiting = run_on_worker_thread(
            rt, "tamsu-worker",
            [finished] {
              finished->store(true);
              return std::string("late");
            },
            token);
        outcome->emplace(co_await std::move(waiting));
      });
  ASSERT_TRUE(task.wait_for(10s).has_value());
  ASSERT_TRUE(outcome->has_value());
  ASSERT_FALSE(**outcome);
  EXPECT_EQ((**outcome).error().kind, WorkerError::Kind::join_failed);
  EXPECT_EQ((**outcome).error().text, "blocking-pool join error: cancelled");
  runtime->shutdown(5s);
  EXPECT_TRUE(finished->load());
}

}  // namespace
}  // namespace tamsu::runtime
