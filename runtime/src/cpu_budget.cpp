#include "tamsu/runtime/cpu_budget.hpp"

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "blas_thread_setter.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::runtime {
namespace {

constexpr const char* kCpuTarget = "transcript::cpu";
constexpr const char* kBlasTarget = "tamsu::openblas";
constexpr int kBackgroundNice = 10;

thread_local bool background_mark = false;
thread_local bool finalize_worker = false;
thread_local bool normal_priority_runner_thread = false;

[[noreturn]] void fatal(const char* what, const std::string& detail) {
  TAMSU_ERROR(kCpuTarget, "{}: {}", what, detail);
  std::abort();
}

struct Runner {
  std::mutex mutex;
  // Never destroyed: the runner lives as long as the process, and no exit
  // path has to wait for it (exit() stops it, _exit does not).
  std::atomic<ThreadPool*> pool{nullptr};
};

Runner& runner() {
  // Process-wide: one "normal-priority-runner" thread serves every caller.
  static Runner* instance = new Runner();
  return *instance;
}

struct BlasState {
  std::mutex mutex;
  std::size_t holders = 0;
  BlasThreadSetter setter = cap_openblas_threads;
};

BlasState& blas_state() {
  static BlasState* state = new BlasState();
  return *state;
}

// Called with the state's lock held.
void set_blas_threads(BlasState& state, std::uint32_t threads) {
  BlasThreadSetter setter = state.setter;
  if (!setter) return;
  auto done = run_at_normal_priority([&setter, threads] { setter(threads); });
  if (!done) {
    TAMSU_WARN(kBlasTarget, "setting the OpenBLAS thread count to {} failed: {}", threads,
               done.error().text());
  }
}

}  // namespace

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The fixed-size mask cannot hold a machine of more than 1024 processors;
  // there the machine's own count stands in.
  const std::size_t mask = sched_getaffinity(0, sizeof set, &set) != 0
                               ? std::thread::hardware_concurrency()
                               : static_cast<std::size_t>(std::max(CPU_COUNT(&set), 0));
  // A container's CPU quota holds the process to fewer processors than the
  // mask shows; threads beyond it only wait for their share.
  const auto quota = cgroup_processor_limit("/proc/self/cgroup", "/sys/fs/cgroup");
  return quota && mask > 0 ? std::min(mask, *quota) : mask;
}

std::size_t finalize_thread_count() { return std::max<std::size_t>(available_processors() / 2, 1); }

void enter_background_priority() {
  // Linux applies PRIO_PROCESS with a thread id to that thread alone.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
  background_mark = true;
}

bool has_background_mark() { return background_mark; }

bool on_finalize_worker() { return finalize_worker; }

ThreadPool& finalize_pool() {
  static ThreadPool* pool = [] {
    ThreadPoolOptions options = finalize_pool_options();
    options.on_start = [] {
      enter_background_priority();
      finalize_worker = true;
    };
    auto made = ThreadPool::create(std::move(options));
    if (!made) fatal("build the finalize thread pool", made.error().text());
    return new ThreadPool(std::move(*made));
  }();
  static const StopAtProcessExit stop_at_exit(*pool);
  return *pool;
}

std::expected<void, RuntimeError> for_each_on_finalize_pool(
    std::size_t count, const std::function<void(std::size_t)>& step) {
  std::optional<RuntimeError> first_failure;
  if (on_finalize_worker()) {
    for (std::size_t i = 0; i < count; ++i) {
      auto run = [&step, i] { step(i); };
      if (auto done = detail::run_job_inline(run); !done && !first_failure)
        first_failure = done.error();
    }
  } else {
    ThreadPool& pool = finalize_pool();
    std::vector<BlockingTask<void>> tasks;
    tasks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) tasks.push_back(pool.submit([&step, i] { step(i); }));
    for (auto& task : tasks) {
      if (auto done = task.get(); !done && !first_failure) first_failure = done.error();
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

void ensure_normal_priority_runner() {
  if (has_background_mark()) return;
  Runner& state = runner();
  if (state.pool.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard lock(state.mutex);
  if (state.pool.load(std::memory_order_relaxed) != nullptr) return;
  ThreadPoolOptions options;
  options.name = "normal-priority-runner";
  options.threads = 1;
  options.on_start = [] { normal_priority_runner_thread = true; };
  auto made = ThreadPool::create(std::move(options));
  if (!made) fatal("spawn the normal-priority runner", made.error().text());
  auto* pool = new ThreadPool(std::move(*made));
  // Made once: the runner is never replaced.
  static const StopAtProcessExit stop_at_exit(*pool);
  state.pool.store(pool, std::memory_order_release);
}

namespace detail {

ThreadPool* normal_priority_runner() { return runner().pool.load(std::memory_order_acquire); }

bool on_normal_priority_runner() { return normal_priority_runner_thread; }

void warn_runner_not_started() {
  TAMSU_WARN(kCpuTarget, "normal-priority runner not started; running at background priority");
}

common::RankedMutex& background_pass_lock() {
  // Process-wide: one background job at a time in the whole process.
  static auto* lock = new common::RankedMutex(common::LockRank::BackgroundPass);
  return *lock;
}

}  // namespace detail

void cap_openblas_threads(std::uint32_t threads) {
  using Setter = void (*)(int);
  constexpr std::array<const char*, 3> kNames = {"libopenblas.so.0", "libopenblas.so",
                                                 "libopenblas-pthread.so.0"};
  for (const char* name : kNames) {
    // The handle is never closed: the library stays loaded, as it would be
    // once the speech engine links it anyway.
    void* library = dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
    if (library == nullptr) continue;
    void* symbol = dlsym(library, "openblas_set_num_threads");
    if (symbol == nullptr) continue;
    reinterpret_cast<Setter>(symbol)(static_cast<int>(threads));
    TAMSU_INFO(kBlasTarget, "cap_openblas_threads: openblas_set_num_threads({}) called", threads);
    return;
  }
  TAMSU_WARN(kBlasTarget,
             "cap_openblas_threads: libopenblas symbol not found; relying on env-var fallback");
}

BlasThreadSetter set_blas_thread_setter(BlasThreadSetter setter) {
  BlasState& state = blas_state();
  std::lock_guard lock(state.mutex);
  return std::exchange(state.setter, std::move(setter));
}

BlasThreadsGuard acquire_blas_threads() {
  BlasState& state = blas_state();
  std::lock_guard lock(state.mutex);
  const auto threads = static_cast<std::uint32_t>(finalize_thread_count());
  if (state.holders++ == 0) set_blas_threads(state, threads);
  return BlasThreadsGuard();
}

BlasThreadsGuard::~BlasThreadsGuard() {
  if (!held_) return;
  BlasState& state = blas_state();
  std::lock_guard lock(state.mutex);
  if (--state.holders == 0) set_blas_threads(state, 1);
}

}  // namespace tamsu::runtime
