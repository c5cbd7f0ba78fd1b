// The one primitive every awaitable wait of the runtime is built on: a
// one-shot wake-up that a coroutine suspends on and that any thread may fire.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::runtime::detail {

enum class Wake { notified, cancelled, timed_out };

class Core;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // First call wins; later ones do nothing. Safe from any thread.
  void wake(Wake why);

  // Suspends until wake(), the token firing or the timeout, whichever is
  // first. One wait per Waiter.
  boost::asio::awaitable<Wake> wait(CancellationToken token,
                                    std::optional<std::chrono::steady_clock::duration> timeout);

 private:
  void install(std::move_only_function<void(Wake)> resume);

  template <class Handler>
  void install_handler(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    install([executor, h = std::move(handler)](Wake why) mutable {
      boost::asio::post(executor, [h = std::move(h), why]() mutable { std::move(h)(why); });
    });
  }

  std::mutex mutex_;
  std::optional<Wake> reason_;
  // Declared before resume_ so it is released after it: the parked handler's
  // destruction posts to the context that `keepalive_` keeps alive.
  std::shared_ptr<Core> keepalive_;
  std::move_only_function<void(Wake)> resume_;
  std::optional<boost::asio::steady_timer> timer_;
};

// Wakes each waiter; call with no lock held, since a wake may end the last
// owner of a runtime.
void wake_all(std::vector<std::shared_ptr<Waiter>>& waiters, Wake why = Wake::notified);

// A value set once and awaited by plain threads or coroutines.
template <class T>
class Completion {
 public:
  // Returns false when a value was already set.
  bool set(T value) {
    std::vector<std::shared_ptr<Waiter>> to_wake;
    {
      std::lock_guard lock(mutex_);
      if (value_) {
        return false;
      }
      value_.emplace(std::move(value));
      to_wake.swap(waiters_);
    }
    changed_.notify_all();
    wake_all(to_wake);
    return true;
  }

  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  bool wait_for(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return value_.has_value(); });
  }

  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
  }

  // Only after ready() or a successful wait.
  T copy() const {
    std::lock_guard lock(mutex_);
    return *value_;
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::move(*value_);
  }

  // True once set; false when the token fired first.
  boost::asio::awaitable<bool> async_wait(CancellationToken token) {
    for (;;) {
      if (token.is_cancelled()) {
        co_return false;
      }
      auto waiter = std::make_shared<Waiter>();
      {
        std::lock_guard lock(mutex_);
        if (value_) {
          co_return true;
        }
        waiters_.push_back(waiter);
      }
      // g++ 12 may destroy temporaries of a co_await expression twice.
      auto waiting = waiter->wait(token, std::nullopt);
      co_await std::move(waiting);
      std::lock_guard lock(mutex_);
      std::erase(waiters_, waiter);
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tamsu::runtime::detail
