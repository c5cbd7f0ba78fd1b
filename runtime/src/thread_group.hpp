// Named threads that can be waited for with a deadline: those still busy at
// the deadline go to the late joiner (late_join.hpp), so a stuck job never
// holds up its owner and is still joined when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/runtime/error.hpp"

namespace tamsu::runtime::detail {

// "{}" in the pattern becomes the index.
std::string thread_name(const std::string& pattern, std::size_t index);

class ThreadGroup {
 public:
  ThreadGroup();

  // The thread names itself, sets its nice value when given, then runs `body`.
  [[nodiscard]] std::expected<void, RuntimeError> start(std::string name, std::optional<int> nice,
                                                        std::function<void()> body);
  std::size_t size() const;
  // True when every thread ended by the deadline (and was joined).
  bool join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Exits {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Exits> exits_;
};

}  // namespace tamsu::runtime::detail
