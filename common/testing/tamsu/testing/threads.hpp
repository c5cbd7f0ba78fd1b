// Test helpers: this process's threads and child processes as /proc lists
// them, so a test can tell that nothing it started was left behind, and the
// wait that a count after a join needs. A thread that has just been joined can
// stay listed in /proc/self/task for a moment after its join returns (the
// kernel wakes the joiner before it takes the task down), longer on a busy
// machine; a thread that still runs stays listed. So a test that counts
// threads after a join waits, bounded, for the count it expects.
//
//   notifier.reset();   // joins "settings-notify"
//   EXPECT_TRUE(tamsu::testing::wait_for_threads_named("settings-notify", 0));
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/testing/wait_until.hpp"

namespace tamsu::testing {

struct ListedThread {
  std::string tid;
  std::string name;  // as the kernel keeps it: at most 15 bytes
};

inline std::vector<ListedThread> listed_threads() {
  std::vector<ListedThread> threads;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/self/task", ec), end; !ec && task != end;
       task.increment(ec)) {
    std::string name;
    std::getline(std::ifstream(task->path() / "comm"), name);
    threads.push_back(ListedThread{task->path().filename().string(), std::move(name)});
  }
  return threads;
}

// Threads named `name` (cut to the kernel's 15 bytes).
inline int threads_named(std::string_view name) {
  const std::string_view kept = name.substr(0, 15);
  int count = 0;
  for (const ListedThread& thread : listed_threads()) {
    if (thread.name == kept) ++count;
  }
  return count;
}

inline int thread_count() { return static_cast<int>(listed_threads().size()); }

// Waits (at most `limit`) until `settled` holds for the listed threads; its
// last answer.
inline bool wait_for_threads(const std::function<bool(const std::vector<ListedThread>&)>& settled,
                             std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  return wait_until([&] { return settled(listed_threads()); }, limit);
}

// Waits (at most `limit`) until exactly `count` threads are named `name`.
inline bool wait_for_threads_named(std::string_view name, int count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  return wait_until([&] { return threads_named(name) == count; }, limit);
}

// Waits (at most `limit`) until this process has exactly `count` threads.
inline bool wait_for_thread_count(int count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  return wait_until([&] { return thread_count() == count; }, limit);
}

// The processes whose parent is this process, zombies included.
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string state;
    std::string ppid;
    std::istringstream rest(text.substr(close + 1));
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
  }
  return out;
}

// Whether thread `tid` of this process sleeps in a wait for the lock at
// `lock` (a std::mutex: glibc waits with a futex on its first word), as
// /proc/self/task/{tid}/syscall shows the call it is blocked in: the
// futex call's number, then "0x{address}". So a test that holds a lock knows another thread got as
// far as waiting for it.
inline bool waits_on_lock(pid_t tid, const void* lock) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  in >> number >> address;
  std::ostringstream expected;
  expected << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(lock);
  return in && number == SYS_futex && address == expected.str();
}

// Runs `work` on a thread of its own while this thread holds `lock`, and
// `meanwhile` once that thread waits for the lock (or `limit` has passed);
// then lets go of it and joins. Whether the thread was seen waiting.
template <typename Work, typename Meanwhile>
bool run_held_up_by(std::mutex& lock, Work&& work, Meanwhile&& meanwhile,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::unique_lock held(lock);
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = ::gettid();
    work();
  });
  const bool waiting = wait_until([&] { return tid != 0 && waits_on_lock(tid, &lock); }, limit);
  meanwhile();
  held.unlock();
  worker.join();
  return waiting;
}

}  // namespace tamsu::testing
