#include "tamsu/app/windows/meeting_detect.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "tamsu/app/windows/windows.hpp"
#include "tamsu/audio/capturing_apps.hpp"
#include "tamsu/audio/topology_linux.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/desktop/meeting_end.hpp"
#include "tamsu/desktop/meeting_support.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";
// How long the application a meeting-ended prompt names must hold the
// microphone again before the call counts as back: as long as arming takes.
constexpr std::chrono::seconds kCallBackHold{5};

enum class Recording { Not, Running, Paused };

// The recorder's state, its generation (0 without one), and its
// system-track flag read and cleared in the same step (whatever the state,
// so a stale flag never carries over).
Recording recording_state(ShellPort& shell, const MeetingDetectPorts& ports, bool& activity,
                          std::uint64_t& generation) {
  activity = false;
  generation = 0;
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return Recording::Not;
  auto lock = handle->lock();
  const recording::ActiveRecording* active = handle->slot().get();
  if (active == nullptr || !active->recorder) return Recording::Not;
  generation = active->generation;
  if (ports.take_system_activity) {
    activity = ports.take_system_activity();
  } else {
    activity = active->recorder->take_system_heard();
  }
  switch (active->recorder->state()) {
    case records::RecorderState::Recording:
      return Recording::Running;
    case records::RecorderState::Paused:
      return Recording::Paused;
    default:
      return Recording::Not;
  }
}

// A meeting prompt once a recording runs asks to start what already runs,
// and a meeting-ended prompt once none runs, or once another one runs,
// would stop the next one; left on screen, either also keeps the loop from
// prompting again.
bool prompt_outdated(ShellPort& shell, bool recording, bool another_recording) {
  auto reminder = shell.states().get<ReminderState>();
  if (!reminder) return false;
  const std::optional<ReminderPayload> shown = reminder->get();
  if (!shown) return false;
  const bool ended_prompt = std::holds_alternative<MeetingEndedPrompt>(*shown);
  const bool outdated = recording ? std::holds_alternative<MeetingPromptShown>(*shown) ||
                                        (another_recording && ended_prompt)
                                  : ended_prompt;
  if (outdated)
    TAMSU_INFO(kTarget, "reminder: taking down the {} prompt",
               ended_prompt ? "meeting-ended" : "meeting");
  return outdated;
}

}  // namespace

MeetingDetector::MeetingDetector(ShellPort& shell, MeetingDetectPorts ports)
    : shell_(&shell), ports_(std::move(ports)) {}

bool MeetingDetector::snoozed(std::optional<std::uint64_t> until, std::uint64_t now_secs) {
  if (!until) {
    snooze_seen_.reset();
    return false;
  }
  const auto now = ports_.clock->monotonic_now();
  if (snooze_seen_ != until) {
    // At most a century ahead, which the monotonic clock holds.
    constexpr std::uint64_t kLongest = 3'153'600'000;
    snooze_seen_ = until;
    snooze_ends_ =
        now + std::chrono::seconds(std::min(*until > now_secs ? *until - now_secs : 0, kLongest));
  }
  // It ends at the earlier of its wall time and its monotonic end: the wall
  // time after a suspend, which the monotonic clock does not count.
  return *until > now_secs && now < snooze_ends_;
}

bool MeetingDetector::call_came_back(const std::vector<std::string>& names) {
  auto reminder = shell_->states().get<ReminderState>();
  const std::optional<ReminderPayload> shown =
      reminder ? reminder->get() : std::optional<ReminderPayload>();
  const auto* ended = shown ? std::get_if<MeetingEndedPrompt>(&*shown) : nullptr;
  if (ended == nullptr || std::find(names.begin(), names.end(), ended->app) == names.end()) {
    back_since_.reset();
    return false;
  }
  const auto now = ports_.clock->monotonic_now();
  if (!back_since_) back_since_ = now;
  if (now - *back_since_ < kCallBackHold) return false;
  back_since_.reset();
  TAMSU_INFO(kTarget, "reminder: taking down the meeting-ended prompt ({} is back on the mic)",
             ended->app);
  return true;
}

void MeetingDetector::pass() {
  ShellPort& shell = *shell_;
  if (!ports_.ready || !ports_.ready()) return;
  bool activity = false;
  std::uint64_t generation = 0;
  const Recording recording = recording_state(shell, ports_, activity, generation);
  auto state = shell.states().get<profile::AppState>();
  if (!state) return;
  const records::MeetingPrompt prompt = profile::current_machine_settings(*state).meeting_prompt;
  const bool supported = ports_.supported && ports_.supported();
  bool reminder_visible =
      shell.has_window("reminder") && shell.is_visible("reminder").value_or(false);
  const bool another_recording = generation != generation_;
  if (reminder_visible && prompt_outdated(shell, recording != Recording::Not, another_recording)) {
    (void)shell.hide_window("reminder");
    reminder_visible = false;
  }
  auto reset_end = [this] {
    if (ports_.reset_meeting_end) ports_.reset_meeting_end();
  };
  auto apps = [this] {
    return ports_.mic_client_apps ? ports_.mic_client_apps() : std::vector<std::string>();
  };
  // Another recording than at the last pass starts with nothing armed,
  // also when it started before any pass saw none running.
  if (another_recording) {
    generation_ = generation;
    reset_end();
  }

  if (recording == Recording::Paused) {
    seen_ = Seen::Done;
    reset_end();
    return;
  }
  if (recording == Recording::Running) {
    if (!prompt.stop_enabled || !supported) {
      seen_ = Seen::Done;
      reset_end();
      return;
    }
    // No meeting prompt follows the recording for the same spell of use.
    seen_ = Seen::Done;
    const std::vector<std::string> names = apps();
    if (reminder_visible && call_came_back(names)) {
      (void)shell.hide_window("reminder");
      reminder_visible = false;
      reset_end();
    }
    if (reminder_visible || !ports_.detect_meeting_end) return;
    auto ended = ports_.detect_meeting_end(names, !activity, ports_.clock->monotonic_now());
    if (!ended) return;
    TAMSU_INFO(kTarget, "reminder: showing meeting-ended prompt");
    if (auto shown = show_reminder(shell, MeetingEndedPrompt{*ended}, kReminderHeight); !shown)
      TAMSU_WARN(kTarget, "meeting-ended prompt: {}", shown.error());
    return;
  }

  reset_end();
  bool snoozed = false;
  if (prompt.enabled) {
    const std::uint64_t now_secs = common::unix_now_secs(*ports_.clock);
    snoozed = this->snoozed(prompt.snooze_until, now_secs);
    // The end of a snooze (or the prompt turned back on) starts afresh.
    if (!snoozed && !was_active_) {
      last_prompt_.reset();
      seen_ = Seen::Idle;
    }
    was_active_ = !snoozed;
  } else {
    was_active_ = false;
  }
  if (apps().empty()) {
    seen_ = Seen::Idle;
    return;
  }
  if (!prompt.enabled || !supported || snoozed || reminder_visible) return;
  const auto now = ports_.clock->monotonic_now();
  switch (seen_) {
    case Seen::Idle:
      seen_ = Seen::Watching;
      watching_since_ = now;
      return;
    case Seen::Done:
      return;
    case Seen::Watching:
      if (now - watching_since_ < std::chrono::seconds(5)) return;
      break;
  }
  if (last_prompt_) {
    // The further of the two clocks: the wall one after a suspend, the
    // monotonic one after the clock was set back.
    const auto since =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(now - *last_prompt_),
                 std::chrono::duration_cast<std::chrono::seconds>(ports_.clock->wall_now() -
                                                                  last_prompt_wall_));
    if (since.count() <= 299) {
      seen_ = Seen::Done;
      return;
    }
  }
  TAMSU_INFO(kTarget, "reminder: showing meeting prompt");
  if (auto shown = show_reminder(shell, MeetingPromptShown{}, kMeetingPromptHeight); !shown)
    TAMSU_WARN(kTarget, "meeting prompt: {}", shown.error());
  // Counted as shown either way, so a failing window is not retried every
  // pass.
  seen_ = Seen::Done;
  last_prompt_ = now;
  last_prompt_wall_ = ports_.clock->wall_now();
}

std::unique_ptr<MeetingDetectThread> MeetingDetectThread::start(ShellPort& shell,
                                                                MeetingDetectPorts ports,
                                                                std::chrono::milliseconds period) {
  std::unique_ptr<MeetingDetectThread> owner(new MeetingDetectThread());
  MeetingDetectThread* self = owner.get();
  try {
    self->thread_ =
        std::thread([control = self->control_, &shell, ports = std::move(ports), period]() mutable {
          runtime::set_current_thread_name("tamsu-meeting-detect");
          {
            MeetingDetector detector(shell, std::move(ports));
            for (;;) {
              {
                std::unique_lock lock(control->mutex);
                if (control->wake.wait_for(lock, period, [&] { return control->stopping; })) break;
              }
              try {
                detector.pass();
              } catch (const std::exception& e) {
                TAMSU_WARN(kTarget, "meeting detect: {}", e.what());
              }
            }
          }
          std::lock_guard lock(control->mutex);
          control->ended = true;
          control->wake.notify_all();
        });
  } catch (const std::system_error& e) {
    TAMSU_ERROR(kTarget, "spawn meeting detect thread: {}", e.what());
  }
  return owner;
}

MeetingDetectThread::~MeetingDetectThread() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(control_->mutex);
  control_->stopping = true;
  control_->wake.notify_all();
  const bool ended = control_->wake.wait_for(lock, kStopLimit,
                                             [control = control_.get()] { return control->ended; });
  lock.unlock();
  if (ended) {
    thread_.join();
  } else {
    TAMSU_WARN(kTarget, "meeting detect: a pass still runs after {} s; joined when it ends",
               kStopLimit.count());
    runtime::join_when_ended(std::move(thread_));
  }
}

MeetingDetectPorts meeting_detect_ports(ShellPort& shell, std::function<bool()> ready) {
  MeetingDetectPorts ports;
  ports.ready = std::move(ready);
  ports.mic_client_apps = [] {
    std::vector<std::string> names;
    for (const audio::CaptureApp& app : audio::list_capturing_apps()) names.push_back(app.label);
    return names;
  };
  ports.supported = [&shell] {
    const bool connected = audio::topology_watcher_connected();
    // The interface's support query reads the same answer.
    if (auto detection = shell.states().get<desktop::MeetingDetection>())
      detection->connected.store(connected);
    return connected;
  };
  return ports;
}

std::unique_ptr<MeetingDetectThread> wire_meeting_reminders(
    ShellPort& shell, MeetingReminderPorts reminder, DetectMeetingEnd detect_meeting_end,
    std::function<void()> reset_meeting_end) {
  if (auto services = shell.states().get<ReminderServices>())
    services->start_recording = std::move(reminder.start_recording);
  shell.states().manage(std::make_shared<desktop::MeetingDetection>());
  MeetingDetectPorts ports = meeting_detect_ports(shell, std::move(reminder.ready));
  ports.detect_meeting_end = std::move(detect_meeting_end);
  ports.reset_meeting_end = std::move(reset_meeting_end);
  return MeetingDetectThread::start(shell, std::move(ports));
}

std::unique_ptr<MeetingDetectThread> wire_meeting_reminders(ShellPort& shell,
                                                            MeetingReminderPorts reminder) {
  // Stepped only by the loop's own thread.
  auto state = std::make_shared<desktop::MeetingEndState>();
  return wire_meeting_reminders(
      shell, std::move(reminder),
      [state](const std::vector<std::string>& apps, bool system_quiet,
              std::chrono::steady_clock::time_point now) {
        return desktop::detect_meeting_end(*state, apps, system_quiet, now);
      },
      [state] { desktop::reset_meeting_end(*state); });
}

}  // namespace tamsu::app
