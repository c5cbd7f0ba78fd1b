// What the two live clients (Whisper's sliding window and the streaming
// transducer) share in how they take frames, time their steps and report
// falling behind.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace tamsu::providers_local {

// Frames already waiting that one wake-up takes besides the first.
inline constexpr int kDrainFrames = 4097;
// How long a client stays behind before it says so, and how often it says
// it again while it stays behind.
inline constexpr std::chrono::seconds kBehindBeforeReport{60};
inline constexpr std::chrono::seconds kBehindReportSpacing{30};

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                                std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Counters in the decode statistics are 32 bits; larger values stop at the top.
inline std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace tamsu::providers_local
