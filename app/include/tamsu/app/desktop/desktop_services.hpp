// The background services of the desktop program that live for the whole
// run: the telemetry log, the performance sampler (only with this machine's
// debug level above "off"), and the sleep watch over the power monitor.
//
//   auto desktop = start_desktop_services(shell, state, recording_target);
//   ...
//   desktop.reset();  // before the shell goes: the sleep watch emits through it
#pragma once

#include <memory>

#include "tamsu/app/desktop/perf.hpp"
#include "tamsu/app/desktop/sleep_watch.hpp"
#include "tamsu/app/desktop/telemetry_log.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

class ShellPort;

struct DesktopServices {
  // Dropped in reverse: the sleep watch first.
  std::unique_ptr<TelemetryLog> telemetry;
  std::unique_ptr<PerfSampler> perf;
  std::unique_ptr<SleepWatch> sleep_watch;
};

// Every service that cannot start is left out; the program goes on. The
// sleep watch reacts on the recording `recording` gives.
std::unique_ptr<DesktopServices> start_desktop_services(ShellPort& shell, profile::AppState& state,
                                                        SleepWatchPorts::RecordingTarget recording);

}  // namespace tamsu::app
