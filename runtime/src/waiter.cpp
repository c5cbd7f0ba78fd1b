#include "tamsu/runtime/detail/waiter.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core.hpp"

namespace tamsu::runtime::detail {

void Waiter::install(std::move_only_function<void(Wake)> resume) {
  std::unique_lock lock(mutex_);
  if (reason_) {
    Wake why = *reason_;
    lock.unlock();
    resume(why);
    return;
  }
  resume_ = std::move(resume);
  if (Core* core = current_core()) {
    keepalive_ = core->shared_from_this();
    keepalive_->park(shared_from_this());
  }
}

void Waiter::wake(Wake why) {
  std::shared_ptr<Core> keepalive;
  std::move_only_function<void(Wake)> resume;
  {
    std::lock_guard lock(mutex_);
    if (reason_) {
      return;
    }
    reason_ = why;
    resume = std::move(resume_);
    keepalive = std::move(keepalive_);
  }
  if (keepalive) {
    keepalive->unpark(this);
  }
  if (resume) {
    resume(why);
  }
}

boost::asio::awaitable<Wake> Waiter::wait(
    CancellationToken token, std::optional<std::chrono::steady_clock::duration> timeout) {
  auto self = shared_from_this();
  std::optional<CancellationToken::Registration> on_cancel;
  if (token.can_be_cancelled()) {
    on_cancel.emplace(token, [self] { self->wake(Wake::cancelled); });
  }
  if (timeout) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(mutex_);
    if (!reason_) {
      timer_.emplace(executor, *timeout);
      timer_->async_wait([self](const boost::system::error_code& error) {
        if (!error) {
          self->wake(Wake::timed_out);
        }
      });
    }
  }
  // g++ 12 may destroy temporaries of a co_await expression twice, so the
  // initiation and the awaitable are named.
  boost::asio::use_awaitable_t<> use_awaitable;
  auto initiate = [self](auto handler) { self->install_handler(std::move(handler)); };
  auto woken = boost::asio::async_initiate<boost::asio::use_awaitable_t<>, void(Wake)>(
      initiate, use_awaitable);
  Wake why = co_await std::move(woken);
  {
    // A timer left pending would hold this waiter until it expired.
    std::lock_guard lock(mutex_);
    if (timer_) {
      timer_->cancel();
    }
  }
  co_return why;
}

void wake_all(std::vector<std::shared_ptr<Waiter>>& waiters, Wake why) {
  for (auto& waiter : waiters) {
    waiter->wake(why);
  }
  waiters.clear();
}

}  // namespace tamsu::runtime::detail
