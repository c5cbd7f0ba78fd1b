// Long blocking work (a network request, a transcription, a repair) on a
// thread of its own, waited for from the blocking pool, so it never holds an
// asynchronous worker and never takes a pool thread for its whole length
// from the file work that shares the pool.
//
//   auto waiting = runtime::run_on_worker_thread(
//       rt, "tamsu-models", [request] { return fetch_models(request); });
//   auto models = co_await std::move(waiting);  // (g++ 12: no temporaries
//   if (!models) ...                             //  inside a co_await)
//
// The work owns what it captures. An exception that leaves it is caught on
// its thread and reported as "os thread panicked"; a join task that fails
// (the pool shut down, the wait was cancelled) as "blocking-pool join error:
// {}". The thread is always joined: by the join task, or by whoever drops
// the last handle when the pool could not run it.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tamsu/runtime/runtime.hpp"

namespace tamsu::runtime {

struct WorkerError {
  enum class Kind { spawn_failed, panicked, join_failed };
  Kind kind = Kind::panicked;
  std::string text;
};

namespace detail {

// Joins on destruction, so no path leaves the worker unjoined.
class JoiningThread {
 public:
  JoiningThread() = default;
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() { join(); }

  template <class F>
  void start(std::string name, F body) {
    thread_ = std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace detail

template <class F>
auto run_on_worker_thread(Runtime& runtime, std::string name, F work,
                          CancellationToken token = CancellationToken::none())
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, WorkerError>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, WorkerError>;
  struct Shared {
    std::optional<R> result;
  };
  auto shared = std::make_shared<Shared>();
  auto thread = std::make_shared<detail::JoiningThread>();
  try {
    thread->start(std::move(name), [shared, work = std::move(work)]() mutable {
      try {
        shared->result.emplace(work());
      } catch (...) {
        // Reported by the waiter as a panic of the worker.
      }
    });
  } catch (const std::system_error& error) {
    co_return Outcome(std::unexpect,
                      WorkerError{WorkerError::Kind::spawn_failed,
                                  std::string("failed to spawn thread: ") + error.what()});
  }
  auto join = runtime.spawn_blocking([thread] { thread->join(); });
  auto joined = co_await join.result(std::move(token));
  if (!joined) {
    co_return Outcome(std::unexpect,
                      WorkerError{WorkerError::Kind::join_failed,
                                  "blocking-pool join error: " + joined.error().text()});
  }
  if (!shared->result)
    co_return Outcome(std::unexpect,
                      WorkerError{WorkerError::Kind::panicked, "os thread panicked"});
  co_return Outcome(std::move(*shared->result));
}

}  // namespace tamsu::runtime
