// What the runtime's threads share. Worker threads, parked waits and the
// Runtime object each hold a reference, so the io_context outlives every
// handler that could still be posted to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsu/runtime/detail/waiter.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::runtime::detail {

struct TaskRecord {
  std::string name;
  CancellationToken token;
  Completion<TaskResult> done;
  std::uint64_t id = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(int concurrency_hint);

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;

  std::mutex tasks_mutex;
  std::condition_variable tasks_changed;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskRecord>> tasks;
  std::uint64_t next_task_id = 1;
  bool shut_down = false;

  // Waits parked by coroutines of this runtime, so shutdown can release the
  // ones whose task ignores its token.
  void park(const std::shared_ptr<Waiter>& waiter);
  void unpark(const Waiter* waiter);
  std::vector<std::shared_ptr<Waiter>> parked();

 private:
  std::mutex parked_mutex_;
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked_;
};

// The runtime whose worker is the calling thread, if any.
Core* current_core();
void set_current_core(Core* core);

}  // namespace tamsu::runtime::detail
