/*
 * Runs queued jobs on a set of threads started up front or, when lazy, as work arrives. ThreadPool
 * is a handle to a shared PoolCore that its threads also hold, so a thread still busy after
 * shutdown keeps the core alive. Jobs pass through one queue guarded by one mutex and run with it
 * unlocked. Shutdown sets the stop flag, destroys what is still queued and waits for the threads
 * until a deadline.
 */
#include "tamsu/runtime/thread_pool.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "thread_group.hpp"

namespace tamsu::runtime {

namespace detail {

void note_job_failure(std::string_view what) {
  TAMSU_WARN("tamsu::runtime", "blocking job failed: {}", what);
}

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  explicit PoolCore(ThreadPoolOptions options) : options_(std::move(options)) {}

  // Call with `mutex_` held: it changes `started_`, and the new thread blocks in work() until the
  // caller lets go.
  [[nodiscard]] std::expected<void, RuntimeError> start_thread_locked() {
    std::size_t index = started_++;
    auto self = shared_from_this();
    auto started = group_.start(thread_name(options_.name, index), options_.nice, [self] {
      if (self->options_.on_start) self->options_.on_start();
      self->work();
    });
    if (!started) {
      // Gives the index back, so the next attempt reuses the name and the count covers started
      // threads only.
      --started_;
    }
    return started;
  }

  [[nodiscard]] std::expected<void, RuntimeError> start_all() {
    std::lock_guard lock(mutex_);
    while (started_ < options_.threads) {
      if (auto started = start_thread_locked(); !started) {
        return started;
      }
    }
    return {};
  }

  void enqueue(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `job` is dropped here, which reports shut_down
    }
    jobs_.push_back(std::move(job));
    // With one idle thread, a first queued job starts no thread (1 < 1 is false), but a second one
    // queued before that thread wakes does (1 < 2).
    if (options_.lazy && idle_ < jobs_.size() && started_ < options_.threads) {
      // If other threads exist, a failed start is tolerated: the job stays queued for them.
      if (auto started = start_thread_locked(); !started && started_ == 0) {
        TAMSU_WARN("tamsu::runtime", "pool {}: {}", options_.name, started.error().text());
        auto dropped = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        return;
      }
    }
    lock.unlock();
    changed_.notify_one();
  }

  bool shutdown_until(std::chrono::steady_clock::time_point deadline) {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(jobs_);
    }
    changed_.notify_all();
    // Destroyed outside the lock, since a job's captures may run code that calls back into the
    // pool.
    dropped.clear();
    return group_.join_until(deadline);
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Checked before the queue, so no further job starts once stopping is set.
      if (stopping_) {
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Releases the job's captures before the lock is retaken and before the thread goes idle.
      job = nullptr;
      lock.lock();
    }
  }

  const ThreadPoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  ThreadGroup group_;
};

}  // namespace detail

ThreadPoolOptions finalize_pool_options() {
  ThreadPoolOptions options;
  options.name = "finalize-{}";
  options.threads = finalize_thread_count();
  options.nice = 10;
  return options;
}

std::expected<ThreadPool, RuntimeError> ThreadPool::create(ThreadPoolOptions options) {
  options.threads = std::max<std::size_t>(options.threads, 1);
  bool lazy = options.lazy;
  auto core = std::make_shared<detail::PoolCore>(std::move(options));
  if (!lazy) {
    if (auto started = core->start_all(); !started) {
      // Ends the threads that did start; join_until still grants them its short grace.
      core->shutdown_until(std::chrono::steady_clock::now());
      return std::unexpected(started.error());
    }
  }
  return ThreadPool(std::move(core));
}

ThreadPool::ThreadPool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

ThreadPool::ThreadPool(ThreadPool&&) noexcept = default;

ThreadPool::~ThreadPool() {
  if (core_) {
    // Waits without limit for running jobs; queued ones are dropped.
    core_->shutdown_until(std::chrono::steady_clock::time_point::max());
  }
}

void ThreadPool::enqueue(std::move_only_function<void()> job) {
  if (core_) {
    core_->enqueue(std::move(job));
  }
}

bool ThreadPool::shutdown_until(std::chrono::steady_clock::time_point deadline) {
  if (!core_) {
    return true;
  }
  return core_->shutdown_until(deadline);
}

std::size_t ThreadPool::thread_count() const { return core_ ? core_->thread_count() : 0; }

// Keeps a reference, so the pool must outlive this object.
StopAtProcessExit::StopAtProcessExit(ThreadPool& pool) : pool_(pool), owner_(::getpid()) {}

StopAtProcessExit::~StopAtProcessExit() {
  // A forked child would wait the whole limit for threads it does not have,
  // or for ever on a lock one of them held at the fork.
  if (::getpid() != owner_) return;
  (void)pool_.shutdown(std::chrono::seconds(2));
}

}  // namespace tamsu::runtime
