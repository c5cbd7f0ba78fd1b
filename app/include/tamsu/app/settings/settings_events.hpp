// The events that keep the interface's view of the settings current:
// "settings:changed" and "machine-settings:changed", each carrying the whole
// current record, and "audio-sources-changed". Whatever saves settings calls
// the profile state's change listener; the notifier installed there emits the
// event from a short-lived thread of its own, so the saver never waits for
// the interface.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

// Emits the current profile settings ("settings:changed") or this machine's
// settings ("machine-settings:changed", the machine_settings reply). All
// emits take one process-wide lock for their whole run, so two settings
// events never interleave and each carries the record as read under it.
// Without a registered AppState nothing is emitted; a failed emit is logged
// as "settings: change not emitted: {}".
void emit_settings_changed(ShellPort& shell, bool machine);

// Runs emit_settings_changed, in the order asked, on one thread of its own
// ("settings-notify", started at the first change). Owns it: going away
// waits for the emits still queued, so it must go before the shell it
// emits into.
class SettingsNotifier {
 public:
  explicit SettingsNotifier(ShellPort& shell) : shell_(shell) {}
  ~SettingsNotifier();
  SettingsNotifier(const SettingsNotifier&) = delete;
  SettingsNotifier& operator=(const SettingsNotifier&) = delete;

  void notify(bool machine);
  // Waits until every emit asked for so far has finished.
  void wait_idle();

 private:
  void run();
  void emit(bool machine);

  ShellPort& shell_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<bool> pending_;  // `machine` of each emit asked for
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Makes the notifier the state's change listener; false when a listener is
// installed already. The state holds it weakly: once the notifier is gone,
// changes are no longer announced.
bool install_settings_notifier(profile::AppState& state,
                               const std::shared_ptr<SettingsNotifier>& notifier);

}  // namespace tamsu::app
