/*
 * Turns settings changes into events for the interface. Each notification adds a flag to a queue,
 * and a worker thread that the first one starts takes the flags in order and emits for each. The
 * payload is read when the event is sent, so two quick changes can yield two events with the same,
 * latest record. One process-wide mutex spans both the reading and the sending; the notifier's own
 * mutex guards its queue and flags and is free during an emit.
 */
#include "tamsu/app/settings/settings_events.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu::app::settings";

std::mutex& emit_mutex() {
  // Process-wide: events from any notifier reach the one interface in the
  // order the settings were read.
  static std::mutex mutex;
  return mutex;
}

void emit_under_lock(ShellPort& shell, bool machine) {
  std::shared_ptr<profile::AppState> state = shell.states().get<profile::AppState>();
  // A shell with no profile state registered gets neither an event nor a warning.
  if (!state) return;
  std::string event;
  std::string payload;
  if (machine) {
    event = "machine-settings:changed";
    payload = machine_settings_json(
                  machine_settings(*state, shell.states().get<recording::AudioSources>().get()))
                  .text;
  } else {
    event = "settings:changed";
    auto text = records::serialize_settings(profile::read_settings(*state));
    if (!text) {
      TAMSU_WARN(kTarget, "settings: change not emitted: {}", text.error().to_string());
      return;
    }
    payload = std::move(*text);
  }
  if (auto sent = shell.emit_all(event, payload); !sent) {
    TAMSU_WARN(kTarget, "settings: change not emitted: {}", sent.error().message);
  }
}

}  // namespace

void emit_settings_changed(ShellPort& shell, bool machine) {
  std::lock_guard lock(emit_mutex());
  emit_under_lock(shell, machine);
}

SettingsNotifier::~SettingsNotifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread empties the queue before it ends.
  if (thread_.joinable()) thread_.join();
}

void SettingsNotifier::emit(bool machine) {
  try {
    emit_settings_changed(shell_, machine);
  } catch (const std::exception& e) {
    // Emits run on the worker too, where an exception leaving run() would end the process.
    TAMSU_WARN(kTarget, "settings: change not emitted: {}", e.what());
  }
}

void SettingsNotifier::notify(bool machine) {
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        // Started under the lock, so two first callers cannot both make a thread; run() waits for
        // the lock until the flag is queued.
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        TAMSU_WARN(kTarget, "settings: could not start the notifier thread ({}); emitting inline",
                   e.what());
      }
    }
    if (thread_.joinable()) {
      pending_.push_back(machine);
      changed_.notify_all();
      return;
    }
  }
  // Without a thread the event still goes out, from the caller's thread,
  // which holds no settings lock when it notifies.
  emit(machine);
}

void SettingsNotifier::run() {
  runtime::set_current_thread_name("settings-notify");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    const bool machine = pending_.front();
    pending_.pop_front();
    // The queue may be empty while its last flag is still being emitted; busy_ keeps wait_idle()
    // from returning in that gap.
    busy_ = true;
    lock.unlock();
    emit(machine);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void SettingsNotifier::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pending_.empty() && !busy_; });
}

bool install_settings_notifier(profile::AppState& state,
                               const std::shared_ptr<SettingsNotifier>& notifier) {
  // A weak pointer, so the state's listener does not keep the notifier alive; once it is gone,
  // changes are dropped quietly.
  std::weak_ptr<SettingsNotifier> weak = notifier;
  return state.set_change_listener([weak](bool machine) {
    if (auto live = weak.lock()) live->notify(machine);
  });
}

}  // namespace tamsu::app
