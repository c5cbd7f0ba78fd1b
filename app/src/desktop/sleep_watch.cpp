/*
 * Pauses a recording when the system suspends and takes it up again on resume. The power monitor's
 * thread stamps each event, queues it and waits for an acknowledgement; a separate reaction thread
 * acts on the recording, tells the shell and then acknowledges. The wait has a limit, so a slow
 * reaction delays the monitor only that long. The shell is held by reference in both threads and
 * must outlive the watch.
 */
#include "tamsu/app/desktop/sleep_watch.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

using system_sleep::PowerEvent;

constexpr std::string_view kTarget = "tamsu_app::sleep_watch";

// The time is taken when the event arrives, so a delay in the queue does not shift the recorded
// pause and resume times.
struct PowerSignal {
  std::int64_t at_unix_seconds = 0;
  PowerEvent event = PowerEvent::Suspend;
  runtime::Sender<bool> ack;
};

// Runs on the reaction thread alone. What it stores in paused on a suspend is what the matching
// resume works from, so the same object has to be passed for each signal.
void react_in_shell(ShellPort& shell, const SleepWatchPorts::RecordingTarget& recording_of,
                    std::optional<desktop::PausedForSleep>& paused, const PowerSignal& signal) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  std::unique_ptr<desktop::SleepWatchTarget> target = recording_of ? recording_of(shell) : nullptr;
  if (!handle || !target) return;
  desktop::SleepReaction reaction =
      desktop::react_to_power_event(paused, signal.event, *target, signal.at_unix_seconds);
  if (reaction.kind == desktop::SleepReaction::Kind::Nothing) return;
  // The snapshot goes out before the slept event, so listeners have the recording's new state by
  // the time they hear of the sleep.
  if (auto snapshot = recording::active_recording_snapshot(*handle))
    emit_recording_snapshot(shell, snapshot);
  if (reaction.kind == desktop::SleepReaction::Kind::Slept) {
    (void)shell.emit_all("recording:slept", desktop::slept_payload_json(reaction.slept));
  }
}

}  // namespace

SleepWatch::~SleepWatch() {
  // The monitor first: its thread may be waiting for a reaction.
  monitor_.reset();
  // The flag ends the loop within one 250 ms wait even if a copy of the callback still keeps the
  // channel open.
  stop_->store(true);
  if (reaction_.joinable()) reaction_.join();
}

std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort& shell, const SleepWatchPorts& ports) {
  auto [sender, receiver] = runtime::unbounded_channel<PowerSignal>();
  auto watch = std::make_unique<SleepWatch>();
  try {
    watch->reaction_ = std::thread([&shell, recording_of = ports.recording, stop = watch->stop_,
                                    receiver = std::move(receiver)]() mutable {
      runtime::set_current_thread_name("tamsu-sleep-reaction");
      // Lives across signals but is touched by this thread only, so it needs no lock.
      std::optional<desktop::PausedForSleep> paused;
      while (!stop->load()) {
        auto signal = receiver.recv_timeout(std::chrono::milliseconds(250));
        if (!signal && signal.error().kind == runtime::ErrorKind::timeout) continue;
        if (!signal) return;  // the monitor and its callback are gone
        react_in_shell(shell, recording_of, paused, *signal);
        (void)signal->ack.try_send(true);
      }
    });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kTarget, "power monitor: reaction thread spawn failed: {}", e.what());
    return nullptr;
  }

  auto now = ports.now_unix_seconds ? ports.now_unix_seconds : [] {
    return static_cast<std::int64_t>(common::unix_now_secs());
  };
  auto on_event = [sender = std::move(sender), now, limit = ports.ack_limit](PowerEvent event) {
    TAMSU_INFO(kTarget, "power: system {}", event == PowerEvent::Suspend ? "suspend" : "resume");
    // With room for one value, the acknowledgement never blocks the reaction thread, even after
    // the monitor has stopped waiting.
    auto [ack, acked] = runtime::bounded_channel<bool>(1);
    // If the signal cannot be queued, no acknowledgement will come, so there is nothing to wait
    // for.
    if (!sender.try_send(PowerSignal{now(), event, std::move(ack)})) return;
    // Passing the limit only logs a warning; the reaction is not cancelled and still finishes on
    // its own thread.
    if (!acked.recv_timeout(limit)) {
      TAMSU_WARN(kTarget, "power: reaction to {} still running after {}s",
                 system_sleep::power_event_name(event),
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
  };
  // A recording that is starting holds the machine awake too: its capture
  // runs before it is in the slot, and the reaction waits for it.
  auto hold = [&shell] {
    auto handle = shell.states().get<recording::ActiveRecordingHandle>();
    return handle && (handle->starting.load() || handle->active_generation.load() != 0);
  };
  // Started last, when the reaction thread is already there to answer the first event.
  watch->monitor_ = ports.start_monitor(std::move(on_event), std::move(hold));
  if (!watch->monitor_) return nullptr;  // the destructor stops and joins the reaction thread
  return watch;
}

}  // namespace tamsu::app
