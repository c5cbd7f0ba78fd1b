// When a window's page is loaded again after its web process ended, without
// the window system. A process that ends now and then (a crash, a memory
// limit) gets its page back at once; one that ends at every load would
// otherwise be started again and again, a loop of process starts and log
// lines. So at most kQuickReloads reloads fall within any kReloadSpan, and
// a later one waits until the earliest of them is that far behind.
//
//   ReloadPacing pacing;
//   auto wait = pacing.next_reload(std::chrono::steady_clock::now());
//   // zero: reload now; else reload once `wait` has passed
#pragma once

#include <chrono>
#include <deque>

namespace tamsu::shell {

class ReloadPacing {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr int kQuickReloads = 3;
  static constexpr std::chrono::seconds kReloadSpan{60};

  // How long after `now` the next reload is due; the reload is counted at
  // that time. Calls come in time order.
  std::chrono::milliseconds next_reload(TimePoint now);

 private:
  // The times of the last kQuickReloads reloads, earliest first.
  std::deque<TimePoint> reloads_;
};

}  // namespace tamsu::shell
