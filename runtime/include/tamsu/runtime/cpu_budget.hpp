// The CPU budget of post-recording work. Finalization (echo cancellation,
// denoising, transcription, diarization) may use half the processors, at a
// lowered priority, so capture, the live pipeline and the interface keep
// theirs while it runs:
//
//   - `finalize_pool()`: "finalize-N" threads, half the processors (at least
//     one), each at nice 10 and carrying the background mark; the chunk passes
//     run their chunks on it with `for_each_on_finalize_pool`.
//   - `run_at_background_priority(job)`: the one runner of long background
//     jobs. From an unmarked thread it takes the process-wide background pass
//     lock, runs the job on a new worker ("background-pass") at nice 10 with
//     the mark, and waits; from a marked thread (a job inside a job) it runs
//     the job inline.
//   - `run_at_normal_priority(job)`: a marked thread hands small jobs that must
//     not run at nice 10 (changing the OpenBLAS thread count, starting a
//     worker process) to the one "normal-priority-runner" thread;
//     `run_on_normal_priority_runner(job)` hands it there from any thread.
//   - `BlasThreadsGuard`: while any finalization holds one, OpenBLAS may use
//     `finalize_thread_count()` threads; when the last is dropped, one again.
//
// A job that throws is reported to its caller as `task_failed` with the
// exception's text; nothing is thrown across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "tamsu/common/lock_order.hpp"
#include "tamsu/runtime/error.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::runtime {

// The processors this process may run on: its affinity mask (the machine's
// count when the mask cannot be read, 0 when neither can), bounded by a
// cgroup CPU quota.
std::size_t available_processors();

// The whole processors (rounded up, at least 1) that a cgroup CPU quota
// lets this process keep busy: the smallest quota of the process's cgroups
// (`proc_cgroup`, normally /proc/self/cgroup) and their ancestors, read
// under `mount` (normally /sys/fs/cgroup: v2's cpu.max, v1's
// cpu/cpu.cfs_quota_us over cpu.cfs_period_us). None without a quota.
std::optional<std::size_t> cgroup_processor_limit(const std::filesystem::path& proc_cgroup,
                                                  const std::filesystem::path& mount);

// Half the processors this process may run on, rounded down, at least 1 (1
// when the count cannot be read).
std::size_t finalize_thread_count();

// Lowers the calling thread (only it) to nice 10 and marks it as a
// background thread; a failure of the priority call is ignored. The mark is
// never cleared.
void enter_background_priority();
bool has_background_mark();

// The process-wide finalize pool, built on first use. A failure to build it
// ends the process ("build the finalize thread pool").
ThreadPool& finalize_pool();
// Whether the calling thread is one of the finalize pool's workers.
bool on_finalize_worker();

// Runs `step(i)` for every i below `count` on the finalize pool and returns
// once all are done. On a finalize worker the steps run inline, one after
// another, so nested use never waits for a busy pool. The first step that
// threw gives `task_failed`; the other steps still run.
[[nodiscard]] std::expected<void, RuntimeError> for_each_on_finalize_pool(
    std::size_t count, const std::function<void(std::size_t)>& step);

// Starts the "normal-priority-runner" thread unless it runs already. Only a
// thread without the background mark starts it.
void ensure_normal_priority_runner();

namespace detail {

template <class R>
using JobResult = std::expected<R, RuntimeError>;

// The job's value, or `task_failed` with the text of what it threw.
template <class F, class R = std::invoke_result_t<F&>>
[[nodiscard]] JobResult<R> run_job_inline(F& job) {
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return JobResult<R>(job());
    }
  } catch (const std::exception& e) {
    note_job_failure(e.what());
    return std::unexpected(RuntimeError{ErrorKind::task_failed, e.what()});
  } catch (...) {
    note_job_failure("unknown exception");
    return std::unexpected(RuntimeError{ErrorKind::task_failed, "unknown exception"});
  }
}

// The runner, when it was started.
ThreadPool* normal_priority_runner();
// Whether the calling thread is the runner.
bool on_normal_priority_runner();
void warn_runner_not_started();
common::RankedMutex& background_pass_lock();

}  // namespace detail

// Runs the job at normal priority and gives its result: here when the
// calling thread is not marked (starting the runner if needed); on the
// runner, waiting for it, when the thread is marked; here, with the warning
// "normal-priority runner not started; running at background priority",
// when a marked thread finds no runner.
template <class F>
[[nodiscard]] auto run_at_normal_priority(F job) -> detail::JobResult<std::invoke_result_t<F&>> {
  if (!has_background_mark()) {
    ensure_normal_priority_runner();
    return detail::run_job_inline(job);
  }
  if (ThreadPool* runner = detail::normal_priority_runner()) {
    return runner->submit(std::move(job)).get();
  }
  detail::warn_runner_not_started();
  return detail::run_job_inline(job);
}

// Runs the job on the runner thread itself, from any caller, and gives its
// result: for work whose effects must outlive the calling thread (a child
// started with `die_with_parent` dies with the thread that started it, and
// the runner lives as long as the process). On the runner it runs inline; a
// marked caller that finds no runner runs it here, with the warning above.
template <class F>
[[nodiscard]] auto run_on_normal_priority_runner(F job)
    -> detail::JobResult<std::invoke_result_t<F&>> {
  ensure_normal_priority_runner();
  if (detail::on_normal_priority_runner()) return detail::run_job_inline(job);
  if (ThreadPool* runner = detail::normal_priority_runner()) {
    return runner->submit(std::move(job)).get();
  }
  detail::warn_runner_not_started();
  return detail::run_job_inline(job);
}

// Runs a long background job (a finalization, a transcription or dedup pass,
// a recovery run) and gives its result. A marked caller runs it inline and
// takes no lock. Any other caller takes the background pass lock (so such
// jobs run one at a time), runs the job on a new thread that enters
// background priority, waits for it and releases the lock, whatever the job
// did. `spawn_failed` when no thread could be started.
template <class F>
[[nodiscard]] auto run_at_background_priority(F job)
    -> detail::JobResult<std::invoke_result_t<F&>> {
  using Result = detail::JobResult<std::invoke_result_t<F&>>;
  if (has_background_mark()) return detail::run_job_inline(job);
  std::lock_guard lock(detail::background_pass_lock());
  std::optional<Result> result;
  try {
    std::thread worker([&] {
      set_current_thread_name("background-pass");
      enter_background_priority();
      result.emplace(detail::run_job_inline(job));
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError{ErrorKind::spawn_failed, e.what()});
  }
  return std::move(*result);
}

// Sets how many threads OpenBLAS may use, through its
// `openblas_set_num_threads` found at run time in "libopenblas.so.0",
// "libopenblas.so" or "libopenblas-pthread.so.0" (looked up on every call).
// Without the library it only logs a warning: the OPENBLAS_NUM_THREADS
// variable set at start-up is the fallback.
void cap_openblas_threads(std::uint32_t threads);

// Held while a finalization runs. The first holder raises OpenBLAS to
// `finalize_thread_count()` threads and the last one to go sets it back to
// 1, each through `run_at_normal_priority`, under one process-wide lock so
// that the changes reach the library in order.
class BlasThreadsGuard {
 public:
  BlasThreadsGuard(BlasThreadsGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BlasThreadsGuard& operator=(BlasThreadsGuard&&) = delete;
  BlasThreadsGuard(const BlasThreadsGuard&) = delete;
  BlasThreadsGuard& operator=(const BlasThreadsGuard&) = delete;
  ~BlasThreadsGuard();

 private:
  friend BlasThreadsGuard acquire_blas_threads();
  BlasThreadsGuard() : held_(true) {}
  bool held_ = false;
};

[[nodiscard]] BlasThreadsGuard acquire_blas_threads();

}  // namespace tamsu::runtime
