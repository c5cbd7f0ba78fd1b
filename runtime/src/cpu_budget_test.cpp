/*
 * Checks how heavy work is placed on threads and how much of the machine it may use: the
 * normal-priority runner, the background pass, the finalize pool, the cgroup limit and the
 * OpenBLAS thread count. The background mark and the nice value belong to a single thread, so a
 * case that needs a marked caller marks a fresh thread and lets it end. The runner, the pool and
 * the count of BLAS holders belong to the process, so a case can meet what an earlier one started.
 * Jobs hand back thread names, ids and nice values, which show where they ran.
 */
#include "tamsu/runtime/cpu_budget.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blas_thread_setter.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/exit_check.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// Runs `body` on a fresh thread and gives what it returned.
template <class F>
auto on_new_thread(F body) {
  // launch::async forces a separate thread, where a deferred call would run on the caller and
  // leave it marked. get() waits for the body and rethrows what it threw.
  auto future = std::async(std::launch::async, std::move(body));
  return future.get();
}

// Before any test starts the runner: a marked thread runs the job itself and
// says so. (ctest runs each test in its own process; a whole-binary run may
// already have a runner, which this case then cannot observe.)
TEST(NormalPriorityRunner, MarkedThreadWithoutRunnerRunsTheJobItselfWithAWarning) {
  if (detail::normal_priority_runner() != nullptr) GTEST_SKIP() << "runner already started";
  log::Capture capture;
  auto seen = on_new_thread([] {
    enter_background_priority();
    const auto self = std::this_thread::get_id();
    return run_at_normal_priority([self] { return std::this_thread::get_id() == self; });
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
  EXPECT_EQ(capture.count("normal-priority runner not started; running at background priority"), 1);
  // The fallback must not start a runner: started from a marked thread, it would inherit that
  // thread's nice value of 10.
  EXPECT_EQ(detail::normal_priority_runner(), nullptr);
}

TEST(NormalPriorityRunner, MarkedThreadsHandJobsToTheRunnerAtNormalPriority) {
  // Has to come from an unmarked thread, since the call returns without starting a runner when the
  // caller carries the mark.
  ensure_normal_priority_runner();
  auto seen = on_new_thread([] {
    enter_background_priority();
    return run_at_normal_priority([] { return std::pair{current_thread_name(), own_nice()}; });
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, "normal-priority-runner");
  // Compared with this thread's value and not with 0, because the test program may itself have
  // been started at another nice value, which its threads inherit.
  EXPECT_EQ(seen->second, own_nice());

  // A job that throws reaches its caller as a value; the runner goes on.
  auto failed = on_new_thread([] {
    enter_background_priority();
    return run_at_normal_priority([]() -> int { throw std::runtime_error("out of tokens"); });
  });
  ASSERT_FALSE(failed.has_value());
  // The exception does not cross threads: its what() text becomes the detail of a task_failed
  // error.
  EXPECT_EQ(failed.error().kind, ErrorKind::task_failed);
  EXPECT_EQ(failed.error().detail, "out of tokens");
  // A second job shows that the runner's thread outlived the exception.
  auto again = on_new_thread([] {
    enter_background_priority();
    return run_at_normal_priority([] { return 7; });
  });
  EXPECT_EQ(again.value(), 7);
}

// Work whose effects outlive its caller (a child that dies with the thread
// that started it) goes to the runner from marked and unmarked callers
// alike, and a job the runner itself hands on does not wait for itself.
TEST(NormalPriorityRunner, RunOnTheRunnerFromAnyThreadAndFromTheRunnerItself) {
  // One thread makes the three calls in turn: first unmarked, then marked, then with a job that
  // calls the runner again.
  const auto names = on_new_thread([] {
    auto unmarked = run_on_normal_priority_runner([] { return current_thread_name(); });
    enter_background_priority();
    auto marked = run_on_normal_priority_runner([] { return current_thread_name(); });
    // The runner has one thread, so an inner job put in its queue could not start until the outer
    // one returned, and the outer one would be waiting for it.
    auto nested = run_on_normal_priority_runner([] {
      return run_on_normal_priority_runner([] { return current_thread_name(); }).value_or("");
    });
    // value_or("") turns a failed call into an empty name, which the comparisons below reject.
    return std::tuple{unmarked.value_or(""), marked.value_or(""), nested.value_or("")};
  });
  EXPECT_EQ(std::get<0>(names), "normal-priority-runner");
  EXPECT_EQ(std::get<1>(names), "normal-priority-runner");
  EXPECT_EQ(std::get<2>(names), "normal-priority-runner");
}

TEST(BackgroundRunner, JobRunsOnAWorkerAtNiceTenWhileTheCallerKeepsItsPriority) {
  const int before = own_nice();
  const auto caller = std::this_thread::get_id();
  auto seen = run_at_background_priority([caller] {
    // Linux thread names hold 15 characters and a terminating null, and "background-pass" is
    // exactly 15. This reads the name the kernel holds; "normal-priority-runner", with 22, would
    // not fit there, which is why the other cases ask current_thread_name().
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::tuple{getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), has_background_mark(),
                      std::this_thread::get_id() != caller, std::string(name)};
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(std::get<0>(*seen), 10);
  EXPECT_TRUE(std::get<1>(*seen));
  EXPECT_TRUE(std::get<2>(*seen));
  // A name of its own, not its caller's.
  EXPECT_EQ(std::get<3>(*seen), "background-pass");
  // The caller's nice value has to stay untouched because an unprivileged thread usually cannot
  // lower it again.
  EXPECT_EQ(own_nice(), before);
  EXPECT_FALSE(has_background_mark());
}

TEST(BackgroundRunner, NestedCallFromAMarkedThreadRunsInlineWithoutTheLock) {
  // The outer job holds the background pass lock; the inner call must not
  // wait for it.
  auto seen = run_at_background_priority([] {
    const auto outer = std::this_thread::get_id();
    // An equal thread id proves that the inner job ran in place. Waiting for the lock would hang,
    // as its holder is the outer job that waits for this call.
    auto inner = run_at_background_priority([] { return std::this_thread::get_id(); });
    return inner.has_value() && *inner == outer;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen);
}

TEST(BackgroundRunner, FailuresReachTheCallerAndLeaveTheLockFree) {
  struct PassError {
    std::string text;
  };
  // An error the job returns is still a value of the call, so it sits in the inner expected. The
  // outer one fails when the job throws, as in the next call.
  auto returned = run_at_background_priority([]() -> std::expected<int, PassError> {
    return std::unexpected(PassError{"dedup: no transcript"});
  });
  ASSERT_TRUE(returned.has_value());
  ASSERT_FALSE(returned->has_value());
  EXPECT_EQ(returned->error().text, "dedup: no transcript");

  auto thrown =
      run_at_background_priority([]() -> int { throw std::logic_error("index out of range"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, ErrorKind::task_failed);
  EXPECT_EQ(thrown.error().detail, "index out of range");

  // try_lock succeeds only if both jobs above released the lock. It must be unlocked again before
  // the next line, whose job needs it.
  ASSERT_TRUE(detail::background_pass_lock().try_lock());
  detail::background_pass_lock().unlock();
  EXPECT_EQ(run_at_background_priority([] { return 3; }).value(), 3);
}

TEST(BackgroundRunner, JobsFromUnmarkedThreadsRunOneAtATime) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto job = [&] {
    const int now = ++running;
    int seen = most.load();
    // Raises most to the count this job saw. A failed exchange reloads seen, so the loop ends once
    // another thread has stored a count at least as large. Two overlapping jobs would leave 2
    // here.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough that the two jobs would overlap if nothing kept them apart.
    std::this_thread::sleep_for(30ms);
    --running;
  };
  std::thread other([&] { EXPECT_TRUE(run_at_background_priority(job).has_value()); });
  ASSERT_TRUE(run_at_background_priority(job).has_value());
  other.join();
  EXPECT_EQ(most.load(), 1);
}

TEST(FinalizePool, ThreadsAreNamedAndRunMarkedAtNiceTen) {
  EXPECT_EQ(finalize_pool().thread_count(), finalize_thread_count());
  std::mutex mutex;
  std::set<std::string> names;
  std::vector<int> nices;
  // Four steps per worker, each with a short sleep, so one worker is unlikely to take them all.
  const std::size_t n = finalize_thread_count() * 4;
  // vector<bool> packs its elements into shared words, so writes to different indexes can still
  // race; the steps write it with the mutex held.
  std::vector<bool> marked(n, false);
  ASSERT_TRUE(for_each_on_finalize_pool(n, [&](std::size_t i) {
                std::this_thread::sleep_for(2ms);
                std::lock_guard lock(mutex);
                names.insert(current_thread_name());
                nices.push_back(own_nice());
                marked[i] = has_background_mark() && on_finalize_worker();
              }).has_value());
  // Which workers pick the steps up is the scheduler's choice; each is
  // named after its place in the pool.
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) {
    // "finalize-" has 9 characters, so the number starts at index 9: "finalize-3" gives 3. The
    // prefix is asserted first because substr(9) throws on a shorter name.
    ASSERT_EQ(name.rfind("finalize-", 0), 0u) << name;
    EXPECT_LT(std::stoul(name.substr(9)), finalize_thread_count()) << name;
  }
  // The nice value is set as an absolute number, not added to that of the thread that built the
  // pool.
  for (int nice : nices) EXPECT_EQ(nice, 10);
  for (bool m : marked) EXPECT_TRUE(m);
}

TEST(FinalizePool, NestedUseRunsInlineAndAThrowingStepIsReported) {
  std::atomic<int> inner_steps{0};
  auto outer = for_each_on_finalize_pool(2, [&](std::size_t) {
    const auto worker = std::this_thread::get_id();
    // Sent to the pool, these steps could wait for workers that are themselves waiting here; with
    // a single worker that would hang at once. Run in place, 2 outer steps of 3 inner ones count
    // 6.
    auto inner = for_each_on_finalize_pool(3, [&](std::size_t) {
      if (std::this_thread::get_id() == worker) ++inner_steps;
    });
    ASSERT_TRUE(inner.has_value());
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(inner_steps.load(), 6);

  std::atomic<int> ran{0};
  auto failed = for_each_on_finalize_pool(4, [&](std::size_t i) {
    ++ran;
    if (i == 1) throw std::runtime_error("chunk 1 broke");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail, "chunk 1 broke");
  // A throwing step does not cancel the rest. The call waits for the 4 tasks before it returns,
  // which also keeps the captured references valid, and then reports the failure with the lowest
  // index.
  EXPECT_EQ(ran.load(), 4);
}

// The process-wide pools sleep between jobs for as long as the process
// runs; a process that ends through exit() (every test program) must not
// leave their threads running, holding what they keep in thread-local
// storage, while its static objects go and its leak check runs.
TEST(ProcessPools, ThreadsEndBeforeTheProcessExits) {
  constexpr const char* kChildFlag = "TAMSU_PROCESS_POOLS_EXIT_CHILD";
  // The case plays two parts. Without the variable it starts itself again in a child process per
  // pool; with it, it is that child, and the value names the pool to use.
  if (const char* pool = std::getenv(kChildFlag)) {
    // Comes before the first use of a pool: exit handlers run in reverse order of registration, so
    // one registered here runs after the pool's own stop, which is registered when the pool is
    // made.
    testing::check_marked_threads_at_exit();
    if (std::string(pool) == "finalize") {
      ASSERT_TRUE(for_each_on_finalize_pool(finalize_thread_count() * 2, [](std::size_t) {
                    testing::mark_this_thread();
                  }).has_value());
    } else {
      ASSERT_TRUE(run_on_normal_priority_runner([] { testing::mark_this_thread(); }).has_value());
    }
    // Without a marked thread the check at exit would pass with nothing to look at.
    ASSERT_GT(testing::marked_threads(), 0);
    // Returns to the test runner instead of exiting, so the child prints its summary and leaves by
    // the normal path.
    return;
  }
  for (const char* pool : {"finalize", "runner"}) {
    SCOPED_TRACE(pool);
    auto ran = testing::run_case_in_child("ProcessPools.ThreadsEndBeforeTheProcessExits",
                                          kChildFlag, pool);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
    // A filter that matches no test also exits with success, so the summary has to show that one
    // test ran.
    EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos)
        << ran->stdout_bytes;
  }
}

TEST(FinalizeThreadCount, IsHalfTheUsableProcessorsAndAtLeastOne) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  auto cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  // The quota lowers the count from the affinity mask but cannot raise it: 8 processors with a
  // quota of 3 give 3, and half of that, rounded down, is 1 finalize thread.
  if (auto quota = cgroup_processor_limit("/proc/self/cgroup", "/sys/fs/cgroup")) {
    cpus = std::min(cpus, *quota);
  }
  EXPECT_EQ(available_processors(), cpus);
  EXPECT_EQ(finalize_thread_count(), std::max<std::size_t>(1, cpus / 2));
}

// A container's quota, in the files the kernel shows: the smallest of the
// process's cgroup and its parents, in whole processors rounded up.
TEST(CgroupProcessorLimit, ReadsTheSmallestQuotaOfTheCgroupAndItsParents) {
  // An empty limit expects no result at all, which is different from a limit of 0.
  struct Case {
    const char* name;
    std::string proc_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the mount
    std::optional<std::size_t> limit;
  };
  // In the parent case the child's "max" sets nothing, its parent gives 1 and the mount has no
  // file, so 1 remains. The two v1 spellings put cpu first and last in the controller list. The
  // cpuset case has quota files in place, so matching "cpu" as a prefix would wrongly give 1.
  const std::vector<Case> cases = {
      {"v2 two processors",
       "0::/app.slice/rec\n",
       {{"app.slice/rec/cpu.max", "200000 100000\n"}},
       2},
      {"v2 no quota", "0::/app.slice/rec\n", {{"app.slice/rec/cpu.max", "max 100000\n"}}, {}},
      {"v2 part of one rounds up", "0::/rec\n", {{"rec/cpu.max", "150000 100000\n"}}, 2},
      {"v2 under one processor is one", "0::/rec\n", {{"rec/cpu.max", "20000 100000\n"}}, 1},
      {"v2 parent holds the child",
       "0::/app.slice/rec\n",
       {{"app.slice/rec/cpu.max", "max 100000\n"}, {"app.slice/cpu.max", "100000 100000\n"}},
       1},
      {"v2 namespace root", "0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
      {"v1 quota",
       "4:memory:/x\n3:cpu,cpuacct:/docker/c1\n",
       {{"cpu/docker/c1/cpu.cfs_quota_us", "300000\n"},
        {"cpu/docker/c1/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 none",
       "3:cpuacct,cpu:/docker/c1\n",
       {{"cpu/docker/c1/cpu.cfs_quota_us", "-1\n"},
        {"cpu/docker/c1/cpu.cfs_period_us", "100000\n"}},
       {}},
      {"cpuset is not cpu",
       "3:cpuset:/c1\n",
       {{"cpu/c1/cpu.cfs_quota_us", "100000\n"}, {"cpu/c1/cpu.cfs_period_us", "100000\n"}},
       {}},
      {"no files", "0::/rec\n", {}, {}},
      {"malformed", "0::/rec\n", {{"rec/cpu.max", "lots 100000\n"}}, {}},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so quota files of an earlier case cannot lower a later result.
    testing::TempDir dir("tamsu-cgroup");
    const auto mount = dir.path() / "fs";
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories((mount / path).parent_path());
      // The temporary stream closes at the semicolon, so the text is written out before the limit
      // is read.
      std::ofstream(mount / path) << text;
    }
    std::ofstream(dir.path() / "cgroup") << c.proc_cgroup;
    EXPECT_EQ(cgroup_processor_limit(dir.path() / "cgroup", mount), c.limit) << c.name;
  }
}

TEST(BlasThreadsGuard, OverlappingHoldersRaiseOnceAndResetOnceOnTheRunner) {
  ensure_normal_priority_runner();
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::string>> calls;
  // Called on the runner's thread, hence the mutex. It refers to locals of this test, so it must
  // be replaced before they go.
  auto previous = set_blas_thread_setter([&](std::uint32_t threads) {
    std::lock_guard lock(mutex);
    calls.emplace_back(threads, current_thread_name());
  });
  on_new_thread([] {
    // The mark sends the setter calls to the runner, whose name they record.
    enter_background_priority();
    // The holder count goes 0, 1, 2, 1, 0. The step from 0 to 1 sets k threads and the step from 1
    // to 0 sets 1; the two between change nothing, so 2 calls are expected.
    std::optional<BlasThreadsGuard> first(acquire_blas_threads());
    std::optional<BlasThreadsGuard> second(acquire_blas_threads());
    first.reset();
    second.reset();
  });
  set_blas_thread_setter(std::move(previous));
  const auto k = static_cast<std::uint32_t>(finalize_thread_count());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::pair(k, std::string("normal-priority-runner")));
  EXPECT_EQ(calls[1], std::pair(1u, std::string("normal-priority-runner")));
}

TEST(OpenBlasCap, SetsTheLibrarysThreadCount) {
  log::Capture capture;
  cap_openblas_threads(3);
  // A library that is loaded already is not loaded twice, so this handle reaches the copy whose
  // count was just set. It is also the first name that cap_openblas_threads tries.
  void* library = dlopen("libopenblas.so.0", RTLD_LAZY | RTLD_GLOBAL);
  ASSERT_NE(library, nullptr) << "libopenblas0 is a build dependency";
  auto get = reinterpret_cast<int (*)()>(dlsym(library, "openblas_get_num_threads"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(), 3);
  EXPECT_EQ(capture.count("cap_openblas_threads: openblas_set_num_threads(3) called"), 1);
  // Also leaves the process at one thread, the count that the last BLAS guard to go sets.
  cap_openblas_threads(1);
  EXPECT_EQ(get(), 1);
}

}  // namespace
}  // namespace tamsu::runtime
