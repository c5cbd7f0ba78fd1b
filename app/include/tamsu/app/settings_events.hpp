// The events that keep the interface's view of the settings current:
// "settings:changed" and "machine-settings:changed", each carrying the whole
// current record, and "audio-sources-changed". Whatever saves settings calls
// the profile state's change listener; the notifier installed there emits the
// event from a short-lived thread of its own, so the saver never waits for
// the interface.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tamsu/app/app_state.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

// Emits the current profile settings ("settings:changed") or this machine's
// settings ("machine-settings:changed", the machine_settings reply). All
// emits take one process-wide lock for their whole run, so two settings
// events never interleave and each carries the record as read under it.
// Without a registered AppState nothing is emitted; a failed emit is logged
// as "settings: change not emitted: {}".
void emit_settings_changed(ShellPort& shell, bool machine);

// Forgets the default-microphone cache, emits "audio-sources-changed" (null),
// then has "machine-settings:changed" follow through the change listener.
void emit_audio_sources_changed(ShellPort& shell);

// Runs emit_settings_changed on a new thread per call. Owns its threads:
// going away waits for the emits still running, so it must go before the
// shell it emits into.
class SettingsNotifier {
 public:
  explicit SettingsNotifier(ShellPort& shell) : shell_(shell) {}
  ~SettingsNotifier();
  SettingsNotifier(const SettingsNotifier&) = delete;
  SettingsNotifier& operator=(const SettingsNotifier&) = delete;

  void notify(bool machine);
  // Waits until every emit started so far has finished.
  void wait_idle();

 private:
  struct Emitter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ShellPort& shell_;
  std::mutex mutex_;
  std::vector<Emitter> emitters_;
};

// Makes the notifier the state's change listener; false when a listener is
// installed already. The state holds it weakly: once the notifier is gone,
// changes are no longer announced.
bool install_settings_notifier(AppState& state, const std::shared_ptr<SettingsNotifier>& notifier);

}  // namespace tamsu::app
