// Multi-producer, single-consumer channels usable from plain threads and from
// coroutines alike. Sender handles are counted: when the last one goes, the
// receiver drains what is queued and then sees ErrorKind::closed. When the
// receiver goes, every send fails with ErrorKind::closed and hands the value
// back.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamsu/runtime/cancellation.hpp"
#include "tamsu/runtime/detail/waiter.hpp"
#include "tamsu/runtime/error.hpp"

namespace tamsu::runtime {

template <class T>
struct SendError {
  RuntimeError error;
  T value;  // the message that was not sent
};

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t max) : capacity(max) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  std::mutex mutex;
  std::condition_variable items_changed;  // an item arrived or the last sender left
  std::condition_variable space_changed;  // room appeared or the receiver left
  std::deque<T> queue;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_open = true;
  std::vector<std::shared_ptr<Waiter>> receive_waiters;
  std::vector<std::shared_ptr<Waiter>> send_waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  using Result = std::expected<void, SendError<T>>;

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Gives this handle up now rather than at scope end.
  void reset() {
    if (!core_) {
      return;
    }
    auto core = std::move(core_);
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    {
      std::lock_guard lock(core->mutex);
      if (--core->senders == 0) {
        to_wake.swap(core->receive_waiters);
      }
    }
    core->items_changed.notify_all();
    detail::wake_all(to_wake);
  }

  // Never waits: fails with `full` on a full bounded channel.
  [[nodiscard]] Result try_send(T value) const {
    if (!core_) {
      return fail(ErrorKind::closed, std::move(value));
    }
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_open) {
      return fail(ErrorKind::closed, std::move(value));
    }
    if (core_->full()) {
      return fail(ErrorKind::full, std::move(value));
    }
    push(lock, std::move(value));
    return {};
  }

  // Blocks the calling thread while the channel is full.
  [[nodiscard]] Result send_blocking(T value) const {
    return send_until(std::move(value), std::nullopt);
  }

  [[nodiscard]] Result send_timeout(T value, std::chrono::steady_clock::duration timeout) const {
    return send_until(std::move(value), std::chrono::steady_clock::now() + timeout);
  }

  // Suspends while the channel is full; fails with `cancelled` when the token
  // fires first.
  boost::asio::awaitable<Result> send(T value,
                                      CancellationToken token = CancellationToken::none()) const {
    auto core = core_;
    if (!core) {
      co_return fail(ErrorKind::closed, std::move(value));
    }
    for (;;) {
      if (token.is_cancelled()) {
        co_return fail(ErrorKind::cancelled, std::move(value));
      }
      auto waiter = std::make_shared<detail::Waiter>();
      {
        std::unique_lock lock(core->mutex);
        if (!core->receiver_open) {
          co_return fail(ErrorKind::closed, std::move(value));
        }
        if (!core->full()) {
          push_to(*core, lock, std::move(value));
          co_return Result{};
        }
        core->send_waiters.push_back(waiter);
      }
      // g++ 12 may destroy temporaries of a co_await expression twice: build
      // the awaitable first.
      auto waiting = waiter->wait(token, std::nullopt);
      co_await std::move(waiting);
      std::lock_guard lock(core->mutex);
      std::erase(core->send_waiters, waiter);
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!core_) {
      return true;
    }
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_open;
  }

 private:
  [[nodiscard]] static Result fail(ErrorKind kind, T value) {
    return std::unexpected(SendError<T>{RuntimeError{kind, {}}, std::move(value)});
  }

  static void push_to(detail::ChannelCore<T>& core, std::unique_lock<std::mutex>& lock, T value) {
    core.queue.push_back(std::move(value));
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    to_wake.swap(core.receive_waiters);
    lock.unlock();
    core.items_changed.notify_all();
    detail::wake_all(to_wake);
  }

  void push(std::unique_lock<std::mutex>& lock, T value) const {
    push_to(*core_, lock, std::move(value));
  }

  [[nodiscard]] Result send_until(
      T value, std::optional<std::chrono::steady_clock::time_point> deadline) const {
    if (!core_) {
      return fail(ErrorKind::closed, std::move(value));
    }
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (!core_->receiver_open) {
        return fail(ErrorKind::closed, std::move(value));
      }
      if (!core_->full()) {
        push(lock, std::move(value));
        return {};
      }
      if (!deadline) {
        core_->space_changed.wait(lock);
      } else if (core_->space_changed.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 core_->full() && core_->receiver_open) {
        return fail(ErrorKind::timeout, std::move(value));
      }
    }
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  using Result = std::expected<T, RuntimeError>;

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // `empty` when nothing is queued, `closed` once drained with no sender.
  [[nodiscard]] Result try_recv() {
    if (!core_) {
      return fail(ErrorKind::closed);
    }
    std::unique_lock lock(core_->mutex);
    if (!core_->queue.empty()) {
      return take(lock);
    }
    return fail(core_->senders == 0 ? ErrorKind::closed : ErrorKind::empty);
  }

  // Blocks the calling thread until a message or `closed`.
  [[nodiscard]] Result recv_blocking() { return recv_until(std::nullopt); }

  // `timeout` when the time passed with senders still alive, `closed` when
  // they are all gone and nothing is left.
  [[nodiscard]] Result recv_timeout(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Suspends until a message, `closed`, or `cancelled`. A token that has
  // fired wins over queued messages, so a cancelled task stops here.
  boost::asio::awaitable<Result> recv(CancellationToken token = CancellationToken::none()) {
    return recv_async(std::move(token), std::nullopt);
  }

  // As recv(), with `timeout` when the time passes first.
  boost::asio::awaitable<Result> recv_for(std::chrono::steady_clock::duration timeout,
                                          CancellationToken token = CancellationToken::none()) {
    return recv_async(std::move(token), std::chrono::steady_clock::now() + timeout);
  }

  // Blocks until every sender is gone (true) or the time passes (false).
  // Queued messages stay queued.
  bool wait_closed(std::chrono::steady_clock::duration timeout) {
    if (!core_) {
      return true;
    }
    std::unique_lock lock(core_->mutex);
    return core_->items_changed.wait_for(lock, timeout, [&] { return core_->senders == 0; });
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!core_) {
      return;
    }
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_open = false;
      to_wake.swap(core_->send_waiters);
    }
    core_->space_changed.notify_all();
    detail::wake_all(to_wake);
  }

  std::size_t size() const {
    if (!core_) {
      return 0;
    }
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  [[nodiscard]] static Result fail(ErrorKind kind) {
    return std::unexpected(RuntimeError{kind, {}});
  }

  static T take_from(detail::ChannelCore<T>& core, std::unique_lock<std::mutex>& lock) {
    T value = std::move(core.queue.front());
    core.queue.pop_front();
    if (core.capacity == 0) {
      return value;
    }
    std::vector<std::shared_ptr<detail::Waiter>> to_wake;
    to_wake.swap(core.send_waiters);
    lock.unlock();
    core.space_changed.notify_all();
    detail::wake_all(to_wake);
    return value;
  }

  T take(std::unique_lock<std::mutex>& lock) { return take_from(*core_, lock); }

  [[nodiscard]] Result recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!core_) {
      return fail(ErrorKind::closed);
    }
    std::unique_lock lock(core_->mutex);
    for (;;) {
      if (!core_->queue.empty()) {
        return take(lock);
      }
      if (core_->senders == 0) {
        return fail(ErrorKind::closed);
      }
      if (!deadline) {
        core_->items_changed.wait(lock);
      } else if (core_->items_changed.wait_until(lock, *deadline) == std::cv_status::timeout &&
                 core_->queue.empty() && core_->senders != 0) {
        return fail(ErrorKind::timeout);
      }
    }
  }

  boost::asio::awaitable<Result> recv_async(
      CancellationToken token, std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto core = core_;
    if (!core) {
      co_return fail(ErrorKind::closed);
    }
    for (;;) {
      if (token.is_cancelled()) {
        co_return fail(ErrorKind::cancelled);
      }
      auto waiter = std::make_shared<detail::Waiter>();
      std::optional<std::chrono::steady_clock::duration> left;
      {
        std::unique_lock lock(core->mutex);
        if (!core->queue.empty()) {
          co_return take_from(*core, lock);
        }
        if (core->senders == 0) {
          co_return fail(ErrorKind::closed);
        }
        if (deadline) {
          left = std::max(*deadline - std::chrono::steady_clock::now(),
                          std::chrono::steady_clock::duration::zero());
          if (*left == std::chrono::steady_clock::duration::zero()) {
            co_return fail(ErrorKind::timeout);
          }
        }
        core->receive_waiters.push_back(waiter);
      }
      auto waiting = waiter->wait(token, left);  // see send()
      detail::Wake why = co_await std::move(waiting);
      std::lock_guard lock(core->mutex);
      std::erase(core->receive_waiters, waiter);
      if (why == detail::Wake::timed_out && core->queue.empty() && core->senders != 0) {
        co_return fail(ErrorKind::timeout);
      }
    }
  }

  void drop() {
    if (!core_) {
      return;
    }
    close();
    std::deque<T> left;
    {
      std::lock_guard lock(core_->mutex);
      left.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel that holds at most `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto core = std::make_shared<detail::ChannelCore<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(0);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tamsu::runtime
