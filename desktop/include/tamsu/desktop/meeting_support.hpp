// Whether meeting detection can work on this machine: set by the
// meeting-detect loop from the device topology's watcher, read by the
// interface's support query, so both give the same answer.
#pragma once

#include <atomic>
#include <string_view>

namespace tamsu::desktop {

// State "MeetingDetection".
struct MeetingDetection {
  static constexpr std::string_view state_name = "MeetingDetection";
  std::atomic<bool> connected{false};
};

}  // namespace tamsu::desktop
