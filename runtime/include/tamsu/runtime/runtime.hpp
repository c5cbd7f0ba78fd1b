// The asynchronous runtime: a fixed set of named worker threads running
// Boost.Asio coroutines, a blocking pool for file and model work, detached
// tasks with cooperative cancellation, timers, channels, and a shutdown that
// keeps to its time limit whatever the tasks do.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tamsu/runtime/cancellation.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/error.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::runtime {

// Suspends for `duration`; `cancelled` as soon as the token fires.
boost::asio::awaitable<std::expected<void, RuntimeError>> sleep_for(
    std::chrono::steady_clock::duration duration,
    CancellationToken token = CancellationToken::none());

// How a task ended: success, `cancelled` (it returned after its token fired,
// or the runtime shut down under it), or `task_failed` with the exception's
// text.
using TaskResult = std::expected<void, RuntimeError>;

namespace detail {
struct TaskRecord;
}

// Refers to a detached task. Dropping it neither cancels nor waits.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskRecord> record);

  const std::string& name() const;
  void cancel() const;
  bool is_finished() const;
  // nullopt while the task still runs after `timeout`.
  std::optional<TaskResult> wait_for(std::chrono::steady_clock::duration timeout) const;
  [[nodiscard]] TaskResult join() const;

 private:
  std::shared_ptr<detail::TaskRecord> record_;
};

struct RuntimeOptions {
  // "{}" in a name is replaced by the thread's index (from 0); without it
  // every thread carries the same name.
  std::string thread_name = "tamsu-rt-{}";
  std::size_t worker_threads = 2;
  std::string blocking_thread_name = "tamsu-blocking";
  // Blocking threads start as work arrives, up to this many.
  std::size_t max_blocking_threads = 16;
};

struct ShutdownReport {
  // Names of the tasks still running when the time limit passed.
  std::vector<std::string> unfinished_tasks;
  // False when some thread was still busy at the limit; it is left to end
  // on its own and keeps what it uses alive until then.
  bool threads_stopped = true;
};

class Runtime {
 public:
  using TaskFn = std::move_only_function<boost::asio::awaitable<void>(CancellationToken)>;

  [[nodiscard]] static std::expected<Runtime, RuntimeError> create(RuntimeOptions options);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) = delete;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // shutdown() with no time to spare.
  ~Runtime();

  // Starts `fn` detached on the workers with a token of its own; cancel() and
  // shutdown() fire it. An exception that leaves `fn` is logged and ends the
  // task as `task_failed`.
  TaskHandle spawn(std::string name, TaskFn fn);

  // Runs `fn` on the blocking pool.
  template <class F>
  auto spawn_blocking(F fn) -> BlockingTask<std::invoke_result_t<F&>> {
    return blocking_->submit(std::move(fn));
  }

  // For code that posts or spawns on the workers directly; valid until
  // shutdown.
  boost::asio::any_io_executor executor() const;

  // Fires every task's token, waits up to `timeout` for the tasks to end,
  // then stops the workers and the blocking pool, waiting for the threads
  // only within what is left of the same limit (at least the few
  // milliseconds idle threads need to see the stop). Tasks still suspended are
  // destroyed at their await point once their threads stop. Later calls
  // return an empty report.
  ShutdownReport shutdown(std::chrono::steady_clock::duration timeout);

  bool is_shut_down() const;

 private:
  struct Threads;
  Runtime(std::shared_ptr<detail::Core> core, std::unique_ptr<Threads> threads,
          std::unique_ptr<ThreadPool> blocking);

  std::shared_ptr<detail::Core> core_;
  std::unique_ptr<Threads> threads_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace tamsu::runtime
