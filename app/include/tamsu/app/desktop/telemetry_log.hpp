// The telemetry log: for the whole run, thread "tamsu-telemetry-log"
// writes the process's CPU use, resident memory and thread count to the log
// every 15 s, recording or not. The figures come from the process sampler
// of capture supervision.
//
//   auto telemetry = start_telemetry_log();  // dropping it stops and joins
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tamsu/recording/proc_sampler.hpp"

namespace tamsu::app {

inline constexpr std::chrono::seconds kTelemetryPeriod{15};

// "cpu=3.5% rss=412 MB threads=57"; an unknown thread count is "?".
std::string format_telemetry_figures(const recording::ProcSample& sample);

class TelemetryLog {
 public:
  TelemetryLog() = default;
  TelemetryLog(TelemetryLog&&) = delete;
  ~TelemetryLog() { stop(); }
  void stop();

 private:
  friend std::unique_ptr<TelemetryLog> start_telemetry_log(std::chrono::milliseconds);
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  std::thread thread_;
};

// None when the thread cannot start; the program goes on without it.
std::unique_ptr<TelemetryLog> start_telemetry_log(
    std::chrono::milliseconds period = kTelemetryPeriod);

}  // namespace tamsu::app
