/*
 * Starts the desktop's background helpers and returns them in one owning object: the telemetry
 * log, the perf sampler when the machine's debug level is not Off, and the sleep watch. A sampler
 * or watch that fails to start leaves a null pointer, and the others still run.
 */
#include "tamsu/app/desktop/desktop_services.hpp"

#include "tamsu/app/shell_port.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/active_recording.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app::desktop_services";

}  // namespace

std::unique_ptr<DesktopServices> start_desktop_services(
    ShellPort& shell, profile::AppState& state, SleepWatchPorts::RecordingTarget recording) {
  auto services = std::make_unique<DesktopServices>();
  services->telemetry = start_telemetry_log();
  if (profile::current_machine_settings(state).debug_level != records::DebugLevel::Off) {
    auto handle = shell.states().get<recording::ActiveRecordingHandle>();
    // The handle is captured by value because the sampler's own thread calls this later; without a
    // handle it reads as not recording.
    services->perf = spawn_perf_sampler(std::chrono::seconds(10), [handle] {
      return handle && handle->active_generation.load() != 0;
    });
    if (services->perf) {
      TAMSU_INFO(kTarget,
                 "perf sampler: started (every 10s while recording; salted-hash process ids; "
                 "whisper rtf/backlog)");
    }
  }
  SleepWatchPorts sleep;
  sleep.recording = std::move(recording);
  services->sleep_watch = start_sleep_watch(shell, sleep);
  return services;
}

}  // namespace tamsu::app
