/*
 * Hands out a held lock on one mutex shared by every caller.
 */
#include "tamsu/audio/fft_planner.hpp"

namespace tamsu::audio {

std::unique_lock<std::mutex> lock_fft_planner() {
  static std::mutex planner;
  return std::unique_lock(planner);
}

}  // namespace tamsu::audio
