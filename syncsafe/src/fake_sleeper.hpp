// A sleeper that only records what it was asked to wait, and moves a fake
// clock forward by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "tamsu/syncsafe/retry.hpp"

namespace tamsu::syncsafe {

class FakeSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) override {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
    sleeps.push_back(ms);
    now_ms += ms;
  }

  std::vector<std::uint64_t> sleeps;
  std::uint64_t now_ms = 0;
};

}  // namespace tamsu::syncsafe
