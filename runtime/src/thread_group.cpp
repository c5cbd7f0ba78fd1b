#include "thread_group.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::runtime {

namespace {
thread_local std::string this_thread_name;
constexpr std::size_t kernel_name_limit = 15;
constexpr auto idle_exit_grace = std::chrono::milliseconds(20);
}  // namespace

void set_current_thread_name(std::string_view name) {
  this_thread_name = std::string(name);
  std::string shown(name.substr(0, kernel_name_limit));
  pthread_setname_np(pthread_self(), shown.c_str());
}

std::string current_thread_name() {
  if (!this_thread_name.empty()) {
    return this_thread_name;
  }
  char buffer[kernel_name_limit + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return {};
  }
  return buffer;
}

namespace detail {

std::string thread_name(const std::string& pattern, std::size_t index) {
  if (pattern.find("{}") == std::string::npos) {
    return pattern;
  }
  try {
    return fmt::format(fmt::runtime(pattern), index);
  } catch (const fmt::format_error&) {
    return pattern;
  }
}

ThreadGroup::ThreadGroup() : exits_(std::make_shared<Exits>()) {}

std::expected<void, RuntimeError> ThreadGroup::start(std::string name, std::optional<int> nice,
                                                     std::function<void()> body) {
  auto exits = exits_;
  std::string shown = name.substr(0, kernel_name_limit);
  auto run = [name = std::move(name), nice, body = std::move(body), exits] {
    set_current_thread_name(name);
    if (nice && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), *nice) != 0) {
      TAMSU_WARN("tamsu::runtime", "thread {}: could not set nice value {}: {}", name, *nice,
                 std::strerror(errno));
    }
    body();
    std::lock_guard lock(exits->mutex);
    ++exits->count;
    exits->changed.notify_all();
  };
  std::lock_guard lock(mutex_);
  try {
    threads_.emplace_back(std::move(run));
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError{ErrorKind::spawn_failed, e.what()});
  }
  // Named from here as well, so the name is in place before start() returns
  // and not only once the new thread gets to run.
  pthread_setname_np(threads_.back().native_handle(), shown.c_str());
  return {};
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool ThreadGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  // Idle threads need a moment to see that they are asked to stop, even when
  // the caller's time is already spent.
  deadline = std::max(deadline, std::chrono::steady_clock::now() + idle_exit_grace);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // A thread of the group that shuts its own group down cannot wait for
  // itself.
  std::size_t expected = threads.size();
  for (const auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      --expected;
    }
  }
  bool all_ended = false;
  {
    std::unique_lock lock(exits_->mutex);
    auto ended = [&] { return exits_->count >= expected; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      exits_->changed.wait(lock, ended);
      all_ended = true;
    } else {
      all_ended = exits_->changed.wait_until(lock, deadline, ended);
    }
  }
  // A thread still busy past the deadline, or the caller itself, is joined
  // once it ends by the late joiner.
  for (auto& thread : threads) {
    if (thread.get_id() != std::this_thread::get_id() && all_ended) {
      thread.join();
    } else {
      join_when_ended(std::move(thread));
    }
  }
  return all_ended;
}

}  // namespace detail
}  // namespace tamsu::runtime
