/*
 * Runs coroutine tasks on worker threads that share one io_context, beside a thread pool for
 * blocking work, and shuts both down within a time limit. spawn enters a record in the core's task
 * table, run_task settles its outcome and takes it out again, and a TaskHandle waits on that
 * outcome. shutdown depends on this table: it refuses new entries, cancels the tokens, waits for
 * the table to empty, and only then stops the context and joins the threads.
 */
#include "tamsu/runtime/runtime.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core.hpp"
#include "tamsu/logging/log.hpp"
#include "thread_group.hpp"

namespace tamsu::runtime {

namespace detail {

namespace {
// Each worker sets this before it runs handlers and clears it afterwards; on other threads it
// starts out null.
thread_local Core* this_thread_core = nullptr;
}  // namespace

Core* current_core() { return this_thread_core; }
void set_current_core(Core* core) { this_thread_core = core; }

// The work guard keeps io.run() from returning while nothing is queued, so idle workers stay until
// it is reset.
Core::Core(int concurrency_hint) : io(concurrency_hint) { work.emplace(io.get_executor()); }

// The table holds weak references, so being parked does not keep a waiter alive.
void Core::park(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(parked_mutex_);
  parked_[waiter.get()] = waiter;
}

void Core::unpark(const Waiter* waiter) {
  std::lock_guard lock(parked_mutex_);
  parked_.erase(waiter);
}

// Hands out strong references, so the caller can wake the waiters after the mutex is released.
// Those already gone are skipped.
std::vector<std::shared_ptr<Waiter>> Core::parked() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::lock_guard lock(parked_mutex_);
  for (auto& [key, weak] : parked_) {
    if (auto waiter = weak.lock()) {
      waiters.push_back(std::move(waiter));
    }
  }
  return waiters;
}

namespace {

[[nodiscard]] TaskResult cancelled_result() {
  return std::unexpected(RuntimeError{ErrorKind::cancelled, {}});
}

// Settles the task's outcome exactly once, also when the coroutine is
// destroyed at an await point because the runtime stopped under it.
class TaskSettler {
 public:
  TaskSettler(std::weak_ptr<Core> core, std::shared_ptr<TaskRecord> record)
      : core_(std::move(core)), record_(std::move(record)) {}
  TaskSettler(const TaskSettler&) = delete;
  TaskSettler& operator=(const TaskSettler&) = delete;
  ~TaskSettler() { settle(cancelled_result()); }

  void settle(TaskResult result) {
    if (!record_) {
      return;
    }
    // Emptying record_ marks the task as settled, which makes the destructor's later call return
    // early.
    auto record = std::move(record_);
    // The outcome is set before the record leaves the table, so once shutdown sees an empty table
    // every task's result can be read.
    record->done.set(std::move(result));
    if (auto core = core_.lock()) {
      std::lock_guard lock(core->tasks_mutex);
      core->tasks.erase(record->id);
      core->tasks_changed.notify_all();
    }
  }

 private:
  // Weak, because the coroutine frame holding this settler lives in the io_context that Core owns;
  // a strong reference would keep both alive in a cycle.
  std::weak_ptr<Core> core_;
  std::shared_ptr<TaskRecord> record_;
};

// The callable is a parameter, and so part of this coroutine's frame: captures used by the task's
// body stay valid until it ends. The settler comes first so that it also covers a callable that
// throws before its first await.
boost::asio::awaitable<void> run_task(std::weak_ptr<Core> core, std::shared_ptr<TaskRecord> record,
                                      Runtime::TaskFn fn) {
  TaskSettler settler(core, record);
  std::string failure;
  try {
    // g++ 12 may destroy temporaries of a co_await expression twice.
    auto running = fn(record->token);
    co_await std::move(running);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    TAMSU_WARN("tamsu::runtime", "task {} failed: {}", record->name, failure);
    settler.settle(std::unexpected(RuntimeError{ErrorKind::task_failed, failure}));
    co_return;
  }
  // A task that returns normally after its token was cancelled reports cancelled, even if it had
  // finished its work.
  settler.settle(record->token.is_cancelled() ? cancelled_result() : TaskResult{});
}

}  // namespace
}  // namespace detail

// A token already cancelled returns at once without a waiter. Negative durations are raised to
// zero.
boost::asio::awaitable<std::expected<void, RuntimeError>> sleep_for(
    std::chrono::steady_clock::duration duration, CancellationToken token) {
  if (token.is_cancelled()) {
    co_return std::unexpected(RuntimeError{ErrorKind::cancelled, {}});
  }
  auto waiter = std::make_shared<detail::Waiter>();
  auto waiting =
      waiter->wait(token, std::max(duration, std::chrono::steady_clock::duration::zero()));
  auto why = co_await std::move(waiting);
  if (why == detail::Wake::cancelled) {
    co_return std::unexpected(RuntimeError{ErrorKind::cancelled, {}});
  }
  co_return std::expected<void, RuntimeError>{};
}

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskRecord> record) : record_(std::move(record)) {}

const std::string& TaskHandle::name() const {
  // Static, so the reference returned for an empty handle stays valid.
  static const std::string none;
  return record_ ? record_->name : none;
}

void TaskHandle::cancel() const {
  if (record_) {
    record_->token.cancel();
  }
}

// An empty handle counts as finished, in line with wait_for and join, which report success for it
// at once.
bool TaskHandle::is_finished() const { return !record_ || record_->done.ready(); }

// An empty optional means the task is still running, which is distinct from a result holding an
// error. The outcome is copied, so it can be asked for again.
std::optional<TaskResult> TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
  if (!record_) {
    return TaskResult{};
  }
  if (!record_->done.wait_for(timeout)) {
    return std::nullopt;
  }
  return record_->done.copy();
}

// Blocks the calling thread without a limit. It belongs outside the workers: a lone worker joining
// an unfinished task would hold up the thread that task needs.
TaskResult TaskHandle::join() const {
  if (!record_) {
    return {};
  }
  record_->done.wait();
  return record_->done.copy();
}

struct Runtime::Threads {
  detail::ThreadGroup group;
};

std::expected<Runtime, RuntimeError> Runtime::create(RuntimeOptions options) {
  std::size_t workers = std::max<std::size_t>(options.worker_threads, 1);
  ThreadPoolOptions blocking_options;
  blocking_options.name = options.blocking_thread_name;
  blocking_options.threads = std::max<std::size_t>(options.max_blocking_threads, 1);
  blocking_options.lazy = true;
  auto blocking = ThreadPool::create(std::move(blocking_options));
  if (!blocking) {
    return std::unexpected(blocking.error());
  }
  auto core = std::make_shared<detail::Core>(static_cast<int>(workers));
  auto threads = std::make_unique<Threads>();
  for (std::size_t i = 0; i < workers; ++i) {
    auto started =
        threads->group.start(detail::thread_name(options.thread_name, i), std::nullopt, [core] {
          detail::set_current_core(core.get());
          // An exception from a handler leaves run() without stopping the context, so the worker
          // can simply call it again. A normal return means the context was stopped or ran out of
          // work.
          for (;;) {
            try {
              core->io.run();
              break;
            } catch (const std::exception& e) {
              TAMSU_ERROR("tamsu::runtime", "handler on runtime worker threw: {}", e.what());
            } catch (...) {
              TAMSU_ERROR("tamsu::runtime", "handler on runtime worker threw an unknown exception");
            }
          }
          detail::set_current_core(nullptr);
        });
    if (!started) {
      // Workers already started are sent home before the error is returned: if the third fails to
      // start, the first two are joined here. No task exists yet, so the wait can go without a
      // limit.
      core->work.reset();
      core->io.stop();
      threads->group.join_until(std::chrono::steady_clock::time_point::max());
      return std::unexpected(started.error());
    }
  }
  return Runtime(std::move(core), std::move(threads),
                 std::make_unique<ThreadPool>(std::move(*blocking)));
}

Runtime::Runtime(std::shared_ptr<detail::Core> core, std::unique_ptr<Threads> threads,
                 std::unique_ptr<ThreadPool> blocking)
    : core_(std::move(core)), threads_(std::move(threads)), blocking_(std::move(blocking)) {}

// Defaulted here rather than in the header because Threads is a complete type only in this file.
Runtime::Runtime(Runtime&&) noexcept = default;

Runtime::~Runtime() {
  if (core_) {
    // Tasks get no time to finish, though the threads still get the grace period that shutdown
    // grants.
    shutdown(std::chrono::steady_clock::duration::zero());
  }
}

TaskHandle Runtime::spawn(std::string name, TaskFn fn) {
  auto record = std::make_shared<detail::TaskRecord>();
  record->name = std::move(name);
  if (!core_) {
    record->done.set(std::unexpected(RuntimeError{ErrorKind::shut_down, {}}));
    return TaskHandle(record);
  }
  {
    std::lock_guard lock(core_->tasks_mutex);
    // The flag is tested and the record entered under the mutex that shutdown holds to set the
    // flag and list the tasks. A task is therefore either refused or among those cancelled.
    if (core_->shut_down) {
      record->done.set(std::unexpected(RuntimeError{ErrorKind::shut_down, {}}));
      return TaskHandle(record);
    }
    record->id = core_->next_task_id++;
    core_->tasks.emplace(record->id, record);
  }
  // Starts only after the record is in the table, since a quick task may settle at once and erase
  // its id; an entry made later would never go away. The mutex is free by now because settling
  // takes it.
  boost::asio::co_spawn(core_->io, detail::run_task(core_, record, std::move(fn)),
                        boost::asio::detached);
  return TaskHandle(record);
}

// Needs a live core_, so call it only before shutdown and not on a moved-from Runtime.
boost::asio::any_io_executor Runtime::executor() const { return core_->io.get_executor(); }

bool Runtime::is_shut_down() const { return !core_; }

ShutdownReport Runtime::shutdown(std::chrono::steady_clock::duration timeout) {
  ShutdownReport report;
  if (!core_) {
    return report;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::max(timeout, std::chrono::steady_clock::duration::zero());
  // Taking core_ makes later calls return early, while the local pointer keeps the core alive
  // through the steps below.
  auto core = std::move(core_);

  std::vector<std::shared_ptr<detail::TaskRecord>> tasks;
  {
    std::lock_guard lock(core->tasks_mutex);
    core->shut_down = true;
    for (auto& [id, record] : core->tasks) {
      tasks.push_back(record);
    }
  }
  // Cancelled from a copy with the mutex free, so that tasks ending meanwhile can remove
  // themselves from the table.
  for (auto& record : tasks) {
    record->token.cancel();
  }
  tasks.clear();
  {
    std::unique_lock lock(core->tasks_mutex);
    // The workers must still be running here, as cancelled tasks need them to reach their end. The
    // names are collected under the same lock, so the report matches the table at that moment.
    core->tasks_changed.wait_until(lock, deadline, [&] { return core->tasks.empty(); });
    for (auto& [id, record] : core->tasks) {
      report.unfinished_tasks.push_back(record->name);
    }
  }

  core->work.reset();
  core->io.stop();
  // Waits whose task ignored its token: wake them into the stopped context
  // so they are destroyed with it instead of holding it forever.
  auto parked = core->parked();
  detail::wake_all(parked, detail::Wake::cancelled);

  // A task that ignored its token may have used up the whole limit; the
  // threads still get a moment to see the stop, so a worker only slow to be
  // scheduled on a busy machine is not taken for one still busy.
  constexpr auto kThreadsStopGrace = std::chrono::milliseconds(250);
  // With a limit of 2 s, tasks done after 0.5 s leave the threads the other 1.5 s; tasks that use
  // it all leave them 250 ms from now.
  const auto join_deadline =
      std::max(deadline, std::chrono::steady_clock::now() + kThreadsStopGrace);
  // Both joins share one absolute deadline, so their waits do not add up. Separate variables make
  // sure the workers are joined even when the pool did not stop.
  bool pool_stopped = blocking_->shutdown_until(join_deadline);
  bool workers_stopped = threads_->group.join_until(join_deadline);
  report.threads_stopped = pool_stopped && workers_stopped;
  if (!report.unfinished_tasks.empty()) {
    TAMSU_WARN("tamsu::runtime", "runtime shut down with {} task(s) still running: {}",
               report.unfinished_tasks.size(), fmt::join(report.unfinished_tasks, ", "));
  }
  // Workers left behind hold the core through their own shared pointer, so it outlives this call.
  if (!report.threads_stopped) {
    TAMSU_WARN("tamsu::runtime",
               "runtime shut down with threads still busy; leaving them to finish");
  }
  return report;
}

}  // namespace tamsu::runtime
