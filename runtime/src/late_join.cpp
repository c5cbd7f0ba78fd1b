#include "tamsu/runtime/late_join.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::runtime {

namespace {

class LateJoiner {
 public:
  void adopt(std::thread thread) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(thread));
    ++pending_;
    if (!joiner_.joinable()) start();
    changed_.notify_all();
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  // Called with the lock held.
  void start() {
    try {
      joiner_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      // Without a joiner the threads stay held here until the process ends.
      TAMSU_ERROR("tamsu::runtime", "spawn late-join thread: {}", error.what());
    }
  }

  void run() {
    set_current_thread_name("tamsu-late-join");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !waiting_.empty(); });
      std::thread thread = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      thread.join();
      lock.lock();
      --pending_;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::thread> waiting_;
  std::size_t pending_ = 0;
  std::thread joiner_;
};

// Never destroyed: its thread may still be joining one that never ends
// when the process exits.
LateJoiner& late_joiner() {
  static LateJoiner* const joiner = new LateJoiner();
  return *joiner;
}

}  // namespace

void join_when_ended(std::thread thread) {
  if (!thread.joinable()) return;
  late_joiner().adopt(std::move(thread));
}

std::size_t threads_awaiting_join() { return late_joiner().pending(); }

}  // namespace tamsu::runtime
