// The sleep watch joins the power monitor to the recording: while a
// recording is active the monitor holds off sleep, and each suspend and wake
// goes to thread "tamsu-sleep-reaction", which pauses the recording before
// the machine sleeps, resumes it on wake, marks the first segment after the
// wake with the reason "system_sleep" and tells the interface
// ("recording:snapshot", then "recording:slept").
//
//   auto watch = start_sleep_watch(shell);  // none without logind
//   ...                                     // dropping it stops and joins both threads
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tamsu/app/commands.hpp"
#include "tamsu/desktop/sleep_reaction.hpp"
#include "tamsu/system_sleep/power_event.hpp"
#include "tamsu/system_sleep/power_monitor.hpp"

namespace tamsu::app {

class ShellPort;

// What the watch starts on; tests give a stand-in monitor and clock.
struct SleepWatchPorts {
  using RecordingTarget = std::function<std::unique_ptr<desktop::SleepWatchTarget>(ShellPort&)>;
  // The recording the reaction sees and drives, made afresh for every
  // signal (the program's: the one active recording); none, or an empty
  // port: nothing to react on.
  RecordingTarget recording;
  std::function<std::unique_ptr<system_sleep::PowerMonitor>(system_sleep::PowerEventCallback,
                                                            system_sleep::HoldPredicate)>
      start_monitor = system_sleep::start_power_monitor;
  // How long the monitor's thread waits for a reaction before it lets the
  // machine sleep anyway.
  std::chrono::milliseconds ack_limit{4000};
  // Whole Unix seconds; the real clock when empty.
  std::function<std::int64_t()> now_unix_seconds;
};

// Owns the power monitor and the reaction thread.
class SleepWatch {
 public:
  SleepWatch() = default;
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;
  ~SleepWatch();

 private:
  friend std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort&, const SleepWatchPorts&);
  std::unique_ptr<system_sleep::PowerMonitor> monitor_;
  // Seen by the reaction thread within a quarter second, also while a
  // caller still holds the monitor's callback.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reaction_;
};

// None when the reaction thread or the monitor did not start. The recording
// handle is looked up in the shell for every signal.
std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort& shell, const SleepWatchPorts& ports = {});

}  // namespace tamsu::app
