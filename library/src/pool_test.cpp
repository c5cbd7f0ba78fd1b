#include "tamsu/library/pool.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/testing/exit_check.hpp"

namespace tamsu::library {
namespace {

constexpr const char* kChildFlag = "TAMSU_LIBRARY_POOL_EXIT_CHILD";

// The pool's threads sleep between calls for as long as the process runs;
// a process that ends through exit() (every test program) must not leave
// them running, holding what they keep in thread-local storage (a reader's
// kept secret blocks, the C library's list of thread-local destructors),
// while its static objects go and its leak check runs.
TEST(LibraryPool, ThreadsEndBeforeTheProcessExits) {
  if (std::getenv(kChildFlag) != nullptr) {
    tamsu::testing::check_marked_threads_at_exit();
    // Each item waits until a second thread has one, so the pool's threads
    // take part and the caller does not drain them all alone.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> seen;
    for_each_on_library_pool(8, [&](std::size_t) {
      tamsu::testing::mark_this_thread();
      std::unique_lock lock(mutex);
      seen.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 2; });
    });
    ASSERT_GE(seen.size(), 2u);
    return;
  }
  if (runtime::available_processors() < 2) GTEST_SKIP() << "a pool of one thread runs inline";
  auto ran = tamsu::testing::run_case_in_child("LibraryPool.ThreadsEndBeforeTheProcessExits",
                                               kChildFlag, "1");
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  EXPECT_TRUE(ran->status.success()) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace tamsu::library
