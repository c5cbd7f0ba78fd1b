// The power monitor: thread "tamsu-power-monitor" listens on the system bus
// for logind's PrepareForSleep, hands every suspend and wake to a callback,
// and while the hold predicate says so keeps a logind delay lock, released
// as soon as the suspend callback has returned, so the application can close
// what it must before the machine sleeps.
//
//   auto monitor = start_power_monitor(on_event, [] { return recording(); });
//   if (!monitor) ...   // no logind on the system bus: logged once
//   ...                 // dropping it stops the thread within about 0.5 s
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tamsu/system_sleep/power_event.hpp"

namespace tamsu::system_sleep {

// Called on the monitor's thread; it may block, and the monitor waits.
using PowerEventCallback = std::function<void(PowerEvent)>;
// Whether a delay lock is wanted now; asked about twice a second.
using HoldPredicate = std::function<bool()>;

class PowerMonitor {
 public:
  PowerMonitor() = default;
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;
  // Sets the stop flag and joins the thread.
  ~PowerMonitor();

 private:
  friend std::unique_ptr<PowerMonitor> start_power_monitor(PowerEventCallback, HoldPredicate);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Blocks until the thread has reached logind or given up; none when it did
// not start. The callbacks are dropped when the thread ends.
std::unique_ptr<PowerMonitor> start_power_monitor(PowerEventCallback on_event, HoldPredicate hold);

}  // namespace tamsu::system_sleep
