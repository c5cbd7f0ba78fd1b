#pragma once

#include <sys/types.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tamsu/runtime/cancellation.hpp"
#include "tamsu/runtime/detail/waiter.hpp"
#include "tamsu/runtime/error.hpp"

namespace tamsu::runtime {

// Names the calling thread. The kernel keeps 15 bytes of it (what
// /proc/self/task/*/comm shows); current_thread_name() keeps all of it.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

// The outcome of work handed to a pool: its value, or `task_failed` when it
// threw, or `shut_down` when the pool stopped before running it.
template <class R>
class BlockingTask {
 public:
  using Result = std::expected<R, RuntimeError>;
  using State = detail::Completion<Result>;

  explicit BlockingTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool is_ready() const { return state_->ready(); }

  // Blocks until the work is done; the result can be taken once.
  [[nodiscard]] Result get() {
    state_->wait();
    return state_->take();
  }

  // `timeout` when the work is still running; it can be asked again.
  [[nodiscard]] Result get_for(std::chrono::steady_clock::duration timeout) {
    if (!state_->wait_for(timeout)) {
      return std::unexpected(RuntimeError{ErrorKind::timeout, {}});
    }
    return state_->take();
  }

  // Suspends until the work is done; `cancelled` when the token fires first
  // (the work itself runs on).
  boost::asio::awaitable<Result> result(CancellationToken token = CancellationToken::none()) {
    auto state = state_;
    // g++ 12 may destroy temporaries of a co_await expression twice.
    auto waiting = state->async_wait(std::move(token));
    if (!co_await std::move(waiting)) {
      co_return std::unexpected(RuntimeError{ErrorKind::cancelled, {}});
    }
    co_return state->take();
  }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

void note_job_failure(std::string_view what);

// Sets `shut_down` if the job is dropped before it ran.
template <class R>
class JobPromise {
 public:
  using Result = std::expected<R, RuntimeError>;

  explicit JobPromise(std::shared_ptr<Completion<Result>> state) : state_(std::move(state)) {}
  JobPromise(JobPromise&&) noexcept = default;
  JobPromise(const JobPromise&) = delete;
  ~JobPromise() {
    if (state_) {
      state_->set(std::unexpected(RuntimeError{ErrorKind::shut_down, {}}));
    }
  }

  template <class F>
  void run(F& fn) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state_->set(Result{});
      } else {
        state_->set(Result{fn()});
      }
    } catch (const std::exception& e) {
      note_job_failure(e.what());
      state_->set(std::unexpected(RuntimeError{ErrorKind::task_failed, e.what()}));
    } catch (...) {
      note_job_failure("unknown exception");
      state_->set(std::unexpected(RuntimeError{ErrorKind::task_failed, "unknown exception"}));
    }
  }

 private:
  std::shared_ptr<Completion<Result>> state_;
};

class PoolCore;

}  // namespace detail

struct ThreadPoolOptions {
  // "{}" in the name is replaced by the thread's index (from 0).
  std::string name = "tamsu-pool-{}";
  std::size_t threads = 1;
  // The nice value every thread sets for itself (e.g. 10 for background
  // work); unset keeps the creator's.
  std::optional<int> nice;
  // Start threads only as work arrives and no thread is idle, up to
  // `threads`.
  bool lazy = false;
  // Runs first on every thread of the pool, after its name and nice value
  // are set (the finalize pool marks its threads as background workers).
  std::function<void()> on_start;
};

// The options of the finalization pool: "finalize-{}" threads, half the
// cores (at least one), at a lowered priority.
ThreadPoolOptions finalize_pool_options();

// A named pool of plain threads for blocking and CPU-heavy work.
class ThreadPool {
 public:
  [[nodiscard]] static std::expected<ThreadPool, RuntimeError> create(ThreadPoolOptions options);

  ThreadPool(ThreadPool&&) noexcept;
  ThreadPool& operator=(ThreadPool&&) = delete;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Drops queued jobs and waits for the running ones.
  ~ThreadPool();

  template <class F>
  auto submit(F fn) -> BlockingTask<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::Completion<std::expected<R, RuntimeError>>>();
    detail::JobPromise<R> promise(state);
    enqueue([promise = std::move(promise), fn = std::move(fn)]() mutable { promise.run(fn); });
    return BlockingTask<R>(state);
  }

  // Stops taking work, drops what is queued (their results read
  // `shut_down`) and waits for running jobs until the deadline. True when
  // every thread ended in time; the others are left to finish on their own.
  bool shutdown_until(std::chrono::steady_clock::time_point deadline);
  bool shutdown(std::chrono::steady_clock::duration timeout) {
    return shutdown_until(std::chrono::steady_clock::now() + timeout);
  }

  std::size_t thread_count() const;

 private:
  explicit ThreadPool(std::shared_ptr<detail::PoolCore> core);
  // Drops the job (so its result reads `shut_down`) when the pool is closed.
  void enqueue(std::move_only_function<void()> job);

  std::shared_ptr<detail::PoolCore> core_;
};

// Stops a pool that lives as long as the process (made with new and never
// destroyed, so that a thread still at work while the process ends may use
// it) when the process ends through exit(). Made as a function-local static
// right after the pool, it is destroyed with the static objects, before
// those made ahead of the pool: queued jobs are dropped (their results read
// `shut_down`), running ones get two seconds to end, and the threads are
// joined, so none runs on while the process's objects go, and each thread's
// thread-local objects (its kept secret blocks among them) are released
// with it. A program that ends with _exit never gets here, and a forked
// child that ends through exit(), which has none of the pool's threads,
// leaves the pool alone.
class StopAtProcessExit {
 public:
  explicit StopAtProcessExit(ThreadPool& pool);
  StopAtProcessExit(const StopAtProcessExit&) = delete;
  StopAtProcessExit& operator=(const StopAtProcessExit&) = delete;
  ~StopAtProcessExit();

 private:
  ThreadPool& pool_;
  // The process whose threads the pool has.
  pid_t owner_;
};

}  // namespace tamsu::runtime
