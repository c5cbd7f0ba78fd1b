#include "tamsu/app/desktop/sleep_watch.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/runtime/channel.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

using system_sleep::PowerEvent;

constexpr std::string_view kTarget = "tamsu_app::sleep_watch";

bool shows_paused(const std::optional<SleepWatchSnapshot>& snapshot, const std::string& id) {
  return snapshot && snapshot->session_id == id && snapshot->paused;
}

SleepReaction on_suspend(std::optional<PausedForSleep>& paused, SleepWatchTarget& target,
                         std::int64_t at) {
  if (paused) return {};
  auto before = target.snapshot();
  // A recording the user paused is the user's to resume.
  if (!before || before->paused) return {};
  if (auto done = target.pause(); !done) {
    TAMSU_WARN(kTarget, "recording: pause for system sleep failed: {}", done.error());
    if (!shows_paused(target.snapshot(), before->session_id)) return {};
  }
  TAMSU_INFO(kTarget, "recording: paused session {} for system sleep", before->session_id);
  paused = PausedForSleep{before->session_id, at};
  return {SleepReaction::Kind::SnapshotOnly, {}};
}

SleepReaction on_resume(std::optional<PausedForSleep>& paused, SleepWatchTarget& target,
                        std::int64_t at) {
  if (!paused) return {};
  PausedForSleep was = std::move(*paused);
  paused.reset();
  if (!shows_paused(target.snapshot(), was.session_id)) {
    TAMSU_INFO(kTarget, "recording: session {} was stopped or resumed during sleep; no auto-resume",
               was.session_id);
    return {};
  }
  if (auto done = target.resume(); !done) {
    TAMSU_WARN(kTarget, "recording: resume after system sleep failed: {}", done.error());
  }
  auto after = target.snapshot();
  const bool resumed = after && after->session_id == was.session_id && !after->paused;
  if (resumed) {
    if (auto marked = target.mark_post_sleep_segment(was.session_id); !marked) {
      TAMSU_WARN(kTarget, "recording: marking the post-sleep segment failed: {}", marked.error());
    }
    TAMSU_INFO(kTarget, "recording: resumed session {} after system sleep", was.session_id);
  } else {
    TAMSU_WARN(kTarget, "recording: session {} stays paused after system sleep", was.session_id);
  }
  return {SleepReaction::Kind::Slept,
          SleptPayload{was.session_id, was.paused_at_unix_seconds, at, resumed}};
}

struct PowerSignal {
  std::int64_t at_unix_seconds = 0;
  PowerEvent event = PowerEvent::Suspend;
  runtime::Sender<bool> ack;
};

void react_in_shell(ShellPort& shell, std::optional<PausedForSleep>& paused,
                    const PowerSignal& signal) {
  auto state = shell.states().get<profile::AppState>();
  auto handle = shell.states().get<ActiveRecordingHandle>();
  if (!state || !handle) return;
  ActiveRecordingTarget target(*state, *handle);
  SleepReaction reaction =
      react_to_power_event(paused, signal.event, target, signal.at_unix_seconds);
  if (reaction.kind == SleepReaction::Kind::Nothing) return;
  if (auto snapshot = active_recording_snapshot(*handle)) emit_recording_snapshot(shell, snapshot);
  if (reaction.kind == SleepReaction::Kind::Slept) {
    (void)shell.emit_all("recording:slept", slept_payload_json(reaction.slept).text);
  }
}

}  // namespace

SleepReaction react_to_power_event(std::optional<PausedForSleep>& paused, PowerEvent event,
                                   SleepWatchTarget& target, std::int64_t at_unix_seconds) {
  return event == PowerEvent::Suspend ? on_suspend(paused, target, at_unix_seconds)
                                      : on_resume(paused, target, at_unix_seconds);
}

std::optional<SleepWatchSnapshot> ActiveRecordingTarget::snapshot() {
  auto snapshot = active_recording_snapshot(handle_);
  if (!snapshot) return std::nullopt;
  auto id = folder_session_id(snapshot->session_root);
  if (!id) return std::nullopt;
  switch (snapshot->state) {
    case records::RecorderState::Paused:
      return SleepWatchSnapshot{std::move(*id), true};
    case records::RecorderState::Recording:
      return SleepWatchSnapshot{std::move(*id), false};
    default:
      return std::nullopt;
  }
}

std::expected<void, std::string> ActiveRecordingTarget::pause() {
  if (auto done = pause_active_session(state_, handle_, state_.clock()); !done)
    return std::unexpected(fmt_app_error(done.error()));
  return {};
}

std::expected<void, std::string> ActiveRecordingTarget::resume() {
  if (auto done = resume_active_session(state_, handle_, state_.clock()); !done)
    return std::unexpected(fmt_app_error(done.error()));
  return {};
}

std::expected<void, std::string> ActiveRecordingTarget::mark_post_sleep_segment(
    const std::string& session_id) {
  // Held for the whole rewrite, so the recording cannot stop or change its
  // segments halfway.
  auto lock = handle_.lock();
  auto folder = session_dir_for_id(state_.profile_dir(), session_id);
  if (!folder) return std::unexpected(fmt_app_error(folder.error()));
  if (auto marked = mark_segment_after_sleep(*folder); !marked)
    return std::unexpected(fmt_app_error(marked.error()));
  return {};
}

std::expected<void, AppError> mark_segment_after_sleep(const std::filesystem::path& session_dir) {
  auto handle = recording::load_session_manifest(session_dir);
  if (!handle) return std::unexpected(recording_error_to_app_error(handle.error()));
  auto updated = recording::update_session_manifest(*handle, [](records::SessionManifest& m) {
    for (auto it = m.recording_segments.rbegin(); it != m.recording_segments.rend(); ++it) {
      if (!it->stopped_at_unix_seconds) {
        it->reason = "system_sleep";
        return;
      }
    }
  });
  if (!updated) return std::unexpected(recording_error_to_app_error(updated.error()));
  return {};
}

JsonText slept_payload_json(const SleptPayload& p) {
  auto text = json::write_json_compact(p, [](json::Writer& w, const SleptPayload& s) {
    w.begin_object();
    w.member("session_id", s.session_id);
    w.member("paused_at_unix_seconds", s.paused_at_unix_seconds);
    w.member("resumed_at_unix_seconds", s.resumed_at_unix_seconds);
    w.member("resumed", s.resumed);
    w.end_object();
  });
  return JsonText{text ? std::move(*text) : std::string("null")};
}

SleepWatch::~SleepWatch() {
  // The monitor first: its thread may be waiting for a reaction.
  monitor_.reset();
  stop_->store(true);
  if (reaction_.joinable()) reaction_.join();
}

std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort& shell, const SleepWatchPorts& ports) {
  auto [sender, receiver] = runtime::unbounded_channel<PowerSignal>();
  auto watch = std::make_unique<SleepWatch>();
  try {
    watch->reaction_ =
        std::thread([&shell, stop = watch->stop_, receiver = std::move(receiver)]() mutable {
          runtime::set_current_thread_name("tamsu-sleep-reaction");
          std::optional<PausedForSleep> paused;
          while (!stop->load()) {
            auto signal = receiver.recv_timeout(std::chrono::milliseconds(250));
            if (!signal && signal.error().kind == runtime::ErrorKind::timeout) continue;
            if (!signal) return;  // the monitor and its callback are gone
            react_in_shell(shell, paused, *signal);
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
    auto [ack, acked] = runtime::bounded_channel<bool>(1);
    if (!sender.try_send(PowerSignal{now(), event, std::move(ack)})) return;
    if (!acked.recv_timeout(limit)) {
      TAMSU_WARN(kTarget, "power: reaction to {} still running after {}s",
                 system_sleep::power_event_name(event),
                 std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
  };
  auto hold = [&shell] {
    auto handle = shell.states().get<ActiveRecordingHandle>();
    return handle && handle->active_generation.load() != 0;
  };
  watch->monitor_ = ports.start_monitor(std::move(on_event), std::move(hold));
  if (!watch->monitor_) return nullptr;  // the destructor stops and joins the reaction thread
  return watch;
}

}  // namespace tamsu::app
