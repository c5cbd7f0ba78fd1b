// Test helper: waits, bounded, for a condition another thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tamsu::testing {

// Looks every 10 ms; the condition's last answer when the time is up.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace tamsu::testing
