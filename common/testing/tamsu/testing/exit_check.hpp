// For tests of what a process does as it ends through exit(): a case runs
// itself again as a child process (`run_case_in_child`), which marks the
// threads it hands work to (`mark_this_thread`) and asks, late in its exit,
// that every marked thread is gone with its thread-local objects
// (`check_marked_threads_at_exit`). What a thread still running then holds
// in thread-local storage is never released, and a leak checker that misses
// the thread (LeakSanitizer can, when the thread's kernel id is one an
// earlier, ended thread of the process had) takes it for a leak.
//
//   if (std::getenv("MY_CHILD")) {
//     tamsu::testing::check_marked_threads_at_exit();
//     ...work on the pool, each job calling mark_this_thread()...
//     return;
//   }
//   auto ran = tamsu::testing::run_case_in_child("Suite.Case", "MY_CHILD", "1");
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

#include "tamsu/common/child_process.hpp"

namespace tamsu::testing {

namespace detail {

struct ThreadMarks {
  std::atomic<int> made{0};
  std::atomic<int> released{0};
};

inline ThreadMarks& thread_marks() {
  static ThreadMarks marks;
  return marks;
}

struct ThreadMark {
  ThreadMark() { ++thread_marks().made; }
  ~ThreadMark() { ++thread_marks().released; }
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;
};

inline void check_marks() {
  const int made = thread_marks().made.load();
  const int released = thread_marks().released.load();
  if (released == made) return;
  const std::string text = "exit: " + std::to_string(made - released) + " of " +
                           std::to_string(made) +
                           " marked threads still hold their thread-local objects\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  ::_exit(3);
}

}  // namespace detail

// A thread-local object of the calling thread, made once per thread, whose
// release is counted when the thread ends.
inline void mark_this_thread() { thread_local detail::ThreadMark mark; }

// The threads marked so far.
inline int marked_threads() { return detail::thread_marks().made.load(); }

// Registers the check: it runs after every exit handler and static
// destructor registered later (so call it before the code under test makes
// its static objects), and ends the process with status 3 when a marked
// thread's thread-local objects have not been released by then.
inline void check_marked_threads_at_exit() { std::atexit(detail::check_marks); }

// Runs the case `gtest_filter` of this program again in a child process
// with `flag`=`value` in its environment; its status and output.
inline std::expected<common::ChildOutput, common::ChildError> run_case_in_child(
    const std::string& gtest_filter, const std::string& flag, const std::string& value,
    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return common::run_child({.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                            .args = {"--gtest_filter=" + gtest_filter},
                            .env = {{flag, value}}},
                           limit);
}

}  // namespace tamsu::testing
