/*
 * Drives the reminder prompt, the tray, the closing of the main window and the windows built
 * hidden at start, all through a ShellPort. A prompt travels in two steps: show_reminder stores
 * its payload in ReminderState and raises an event, and reminder_action later turns the user's
 * choice into an event, a callback or a saved setting. Recording snapshots and settings
 * announcements arrive as JSON events and update the tray tooltip and the remembered close choice.
 * wire_window_logic connects these parts; the profile state and the "main" window have to be in
 * place before it runs, because the wiring looks them up once.
 */
#include "tamsu/app/windows/windows.hpp"

#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/app_error.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

// A 32-bit integer toward zero, saturating; not-a-number is 0.
std::int32_t saturating_trunc(double value) {
  // Not-a-number fails both range tests below, and casting it to an integer is undefined
  // behaviour, so it has to be caught first.
  if (std::isnan(value)) return 0;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  // The range is tested on the double, since casting an out-of-range value is undefined: 3e9 gives
  // 2147483647, and -2.9 passes both tests and becomes -2.
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// A failed query and a shell that knows no monitor both become empty, so reminder_monitor simply
// moves on to its next choice.
std::optional<MonitorInfo> found(std::expected<std::optional<MonitorInfo>, ShellError> asked) {
  return asked ? *asked : std::nullopt;
}

// The monitor the reminder appears on: under the pointer, else that of
// "main", else of "mini", else the primary one.
std::optional<MonitorInfo> reminder_monitor(ShellPort& shell) {
  if (auto monitor = found(shell.monitor_under_pointer())) return monitor;
  for (std::string_view label : {"main", "mini"}) {
    if (!shell.has_window(label)) continue;
    if (auto monitor = found(shell.window_monitor(label))) return monitor;
  }
  return found(shell.primary_monitor());
}

// The first three put the prompt off until a time; Never switches it off through `enabled` and
// leaves any stored snooze time alone.
enum class Snooze { ThirtyMinutes, OneHour, Today, Never };

// Under the machine-settings lock from load to save, so no other update
// falls in between.
std::expected<void, std::string> change_meeting_prompt(profile::AppState& state, Snooze choice,
                                                       std::int64_t now) {
  // Declared outside the block so that the lock is released before the warning is logged or the
  // change is announced.
  std::expected<void, syncsafe::IoError> saved;
  {
    auto lock = state.lock_machine_settings();
    auto settings = profile::machine_settings_for_update(state);
    if (!settings) {
      // Settings that could not be loaded are not saved either, so the file is not overwritten
      // with defaults.
      saved = std::unexpected(settings.error());
    } else {
      records::MeetingPrompt& prompt = settings->meeting_prompt;
      switch (choice) {
        // The end is an absolute Unix time counted from this choice: at now = 1000 it becomes
        // 2800. A second snooze replaces the first one and does not add to it.
        case Snooze::ThirtyMinutes:
          prompt.snooze_until = static_cast<std::uint64_t>(now + 1800);
          break;
        case Snooze::OneHour:
          prompt.snooze_until = static_cast<std::uint64_t>(now + 3600);
          break;
        case Snooze::Today:
          prompt.snooze_until = static_cast<std::uint64_t>(next_local_midnight(now));
          break;
        case Snooze::Never:
          prompt.enabled = false;
          break;
      }
      saved = profile::save_machine_settings_file(state, lock, *settings);
    }
  }
  if (!saved) {
    TAMSU_WARN(kTarget, "meeting prompt setting: {}", saved.error().display());
    return std::unexpected(friendly_message(app_error_from_io(saved.error())));
  }
  // Reached only after a successful save, so listeners are not told of a value that did not reach
  // the file.
  state.notify_settings_changed(true);
  return {};
}

// A vault state that was never registered counts as locked, which makes on_main_close_requested
// quit.
bool vault_unlocked(ShellPort& shell) {
  auto vault = shell.states().get<vault::VaultState>();
  return vault && vault::vault_is_unlocked(*vault);
}

}  // namespace

// ---- windows ----------------------------------------------------------------

std::expected<void, std::string> build_reminder_window(ShellPort& shell) {
  // The prompt stays until one of its choices is taken.
  return build_small_window(shell, reminder_window_config(), [] { return true; });
}

void minimize_main_window(ShellPort& shell) {
  if (auto done = shell.minimize_main_window(); !done)
    TAMSU_WARN(kTarget, "minimize main window: {}", done.error().message);
}

// ---- tray -------------------------------------------------------------------

std::string tray_tooltip_for_state(std::string_view state) {
  // Any state other than these two, an unknown one included, reads as idle.
  if (state == "paused") return "Tamsu \u2014 paused";
  if (state == "recording") return "Tamsu \u2014 recording";
  return "Tamsu \u2014 idle";
}

std::string tray_tooltip_for_snapshot(std::string_view payload_json) {
  auto payload = json::parse_json(payload_json);
  // Text that does not parse, a missing `state` and a `state` that is not a string all end as
  // idle.
  if (!payload) return tray_tooltip_for_state("idle");
  const json::JsonValue* state = payload->find("state");
  const std::string* name = state != nullptr ? state->as_string() : nullptr;
  return tray_tooltip_for_state(name != nullptr ? *name : "idle");
}

std::string current_recording_state_name(ShellPort& shell) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return "idle";
  // What the recording last published: the tray asks on the window thread.
  const std::optional<records::RecordingSnapshot> snapshot = handle->published();
  if (!snapshot) return "idle";
  return std::string(records::recorder_state_label(snapshot->state));
}

std::expected<void, ShellError> build_tray(ShellPort& shell, bool show) {
  // The failure is logged here and also returned, so a caller such as wire_tray can carry on
  // without a tray and drop the result.
  auto built = shell.build_tray(show);
  if (!built) TAMSU_WARN(kTarget, "system tray unavailable: {}", built.error().message);
  return built;
}

// ---- reminders --------------------------------------------------------------

void ReminderState::set(ReminderPayload payload) {
  std::lock_guard lock(mutex_);
  payload_ = std::move(payload);
}

std::optional<ReminderPayload> ReminderState::get() const {
  // Returns a copy made under the lock, so the caller can go on using it while another thread sets
  // the next payload.
  std::lock_guard lock(mutex_);
  return payload_;
}

std::string reminder_payload_json(const std::optional<ReminderPayload>& payload) {
  if (!payload) return "null";
  // Written member by member: `kind` comes first.
  json::Writer w(json::WriterOptions{json::Layout::Compact, false});
  w.begin_object();
  if (const auto* calendar = std::get_if<CalendarPrompt>(&*payload)) {
    w.member("kind", "calendar");
    w.member("title", calendar->title);
  } else if (const auto* ended = std::get_if<MeetingEndedPrompt>(&*payload)) {
    w.member("kind", "meeting_ended");
    w.member("app", ended->app);
  } else {
    // Whatever is neither of the two types above is written as a plain meeting; a further payload
    // type needs its own branch before this one.
    w.member("kind", "meeting");
  }
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("null");
}

WindowPosition reminder_position(const MonitorInfo& monitor) {
  // Places the window at the top right of the monitor. For a monitor at 0,0 that is 1920 wide with
  // scale 1.5, x is 1920 - 450 - 24 = 1446 and y is 24. The sums are made in 64 bits and brought
  // back to 32 only at the end, so extreme values saturate and do not wrap.
  const double s = monitor.scale;
  const std::int64_t x = std::int64_t{monitor.x} + monitor.width - saturating_trunc(300 * s) -
                         saturating_trunc(16 * s);
  const std::int64_t y = std::int64_t{monitor.y} + saturating_trunc(16 * s);
  return {saturating_trunc(static_cast<double>(x)), saturating_trunc(static_cast<double>(y))};
}

std::expected<void, std::string> show_reminder(ShellPort& shell, ReminderPayload payload,
                                               double height) {
  if (auto built = build_reminder_window(shell); !built) return built;
  // Stored before the event goes out: "reminder:show" carries only null, so the payload has to be
  // readable from ReminderState by then.
  if (auto state = shell.states().get<ReminderState>()) state->set(std::move(payload));
  (void)shell.set_inner_size("reminder", kReminderWidth, height);
  // With no monitor found the window is still shown, just without being moved.
  if (auto monitor = reminder_monitor(shell)) {
    const WindowPosition at = reminder_position(*monitor);
    (void)shell.set_outer_position("reminder", at.x, at.y);
  }
  (void)shell.emit_to("reminder", "reminder:show", "null");
  if (auto shown = shell.show_window("reminder"); !shown)
    return std::unexpected(fmt::format("show reminder window: {}", shown.error().message));
  // An error from here means the prompt is already visible and only lacks the focus.
  if (auto focused = shell.focus_window("reminder"); !focused)
    return std::unexpected(fmt::format("focus reminder window: {}", focused.error().message));
  return {};
}

std::int64_t next_local_midnight(std::int64_t now) {
  // The reading below keeps the zone the process last loaded, and mktime
  // loads the current one: read afresh first, so that after a change of the
  // machine's zone both name the same day.
  ::tzset();
  // Every failure below falls back to 24 hours from now, so the result is always later than `now`.
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return now + 86400;
  std::tm wanted{};
  wanted.tm_year = local.tm_year;
  wanted.tm_mon = local.tm_mon;
  // May run past the end of the month: on 31 January this is day 32, which mktime turns into 1
  // February.
  wanted.tm_mday = local.tm_mday + 1;
  // Normalised once, so the comparison below sees the real next date.
  std::tm next_day = wanted;
  // Noon keeps clear of clock changes around midnight, which could otherwise move the normalised
  // date to a neighbouring day.
  next_day.tm_hour = 12;
  next_day.tm_isdst = -1;
  if (std::mktime(&next_day) == static_cast<std::time_t>(-1)) return now + 86400;

  // Each reading of the daylight-saving flag that lands on 00:00:00 of that
  // date is a real midnight; an ambiguous one gives two, a skipped one none.
  std::optional<std::int64_t> earliest;
  for (int isdst : {-1, 0, 1}) {
    // Filled in afresh for each flag, because mktime rewrites the fields it is given.
    std::tm candidate{};
    candidate.tm_year = next_day.tm_year;
    candidate.tm_mon = next_day.tm_mon;
    candidate.tm_mday = next_day.tm_mday;
    candidate.tm_isdst = isdst;
    const std::time_t at = std::mktime(&candidate);
    if (at == static_cast<std::time_t>(-1)) continue;
    // mktime also accepts a time that does not exist and shifts it. Converting back exposes that:
    // where clocks jump from 00:00 to 01:00, the result reads as another hour and is dropped.
    std::tm back{};
    if (localtime_r(&at, &back) == nullptr) continue;
    if (back.tm_year != next_day.tm_year || back.tm_mon != next_day.tm_mon ||
        back.tm_mday != next_day.tm_mday || back.tm_hour != 0 || back.tm_min != 0 ||
        back.tm_sec != 0) {
      continue;
    }
    const auto value = static_cast<std::int64_t>(at);
    if (value <= now) continue;
    // Where clocks go back from 01:00 to 00:00, the date has two midnights 3600 s apart, and the
    // first one still ahead of `now` wins.
    if (!earliest || value < *earliest) earliest = value;
  }
  return earliest ? *earliest : now + 86400;
}

std::expected<void, std::string> reminder_action(ShellPort& shell, std::string_view choice) {
  static constexpr std::string_view kChoices[] = {
      "open", "dismiss", "start", "stop", "snooze_30m", "snooze_1h", "snooze_today", "never"};
  bool known = false;
  for (std::string_view c : kChoices) known = known || c == choice;
  // An unknown choice is refused before the window is hidden, so the prompt stays on screen.
  if (!known)
    return std::unexpected(fmt::format("unknown reminder choice: {}", echo_argument(choice)));

  // Hidden before the choice is carried out, so the prompt is gone even if saving a snooze then
  // fails.
  if (shell.has_window("reminder")) (void)shell.hide_window("reminder");
  auto services = shell.states().get<ReminderServices>();
  // Once ReminderServices is registered its clock must be set, as it is read for every known
  // choice, "dismiss" included.
  const common::Clock& clock = services ? *services->clock : common::real_clock();
  const auto now = static_cast<std::int64_t>(common::unix_now_secs(clock));

  if (choice == "dismiss") return {};
  if (choice == "open") {
    (void)shell.emit_all("tamsu://reminder/open", "null");
    return {};
  }
  if (choice == "start") {
    if (services && services->start_recording) {
      services->start_recording();
    } else {
      TAMSU_WARN(kTarget, "reminder start: recording start is not set up");
    }
    return {};
  }
  // Nothing is stopped here: the main window is brought forward first and then asked through the
  // event to finish the recording.
  if (choice == "stop") {
    (void)present_window(shell);
    (void)shell.emit_to("main", "tamsu://recording/finish", "null");
    return {};
  }
  // "never" has no test of its own and is what remains. A choice added to kChoices without a
  // branch would therefore switch the meeting prompt off.
  Snooze snooze = Snooze::Never;
  if (choice == "snooze_30m") snooze = Snooze::ThirtyMinutes;
  if (choice == "snooze_1h") snooze = Snooze::OneHour;
  if (choice == "snooze_today") snooze = Snooze::Today;
  auto state = shell.states().get<profile::AppState>();
  if (!state) return std::unexpected(std::string("the profile is not loaded"));
  return change_meeting_prompt(*state, snooze, now);
}

// ---- close decision, exit ----------------------------------------------------

bool on_main_close_requested(ShellPort& shell, std::optional<bool> minimize_on_close) {
  // True means the close was dealt with here and the window stays; false means an exit was
  // requested.
  auto pending = shell.states().get<ClosePromptPending>();
  const bool prompt_pending = pending && pending->pending.load();
  // An empty setting is not equal to false, so it passes this test and the one for true and
  // reaches the question. A second close while the question is pending quits.
  if (prompt_pending || !vault_unlocked(shell) || minimize_on_close == false) {
    if (auto done = shell.request_exit(0); !done)
      TAMSU_WARN(kTarget, "quit: {}", done.error().message);
    return false;
  }
  if (minimize_on_close == true) {
    minimize_main_window(shell);
    return true;
  }
  if (pending) pending->pending.exchange(true);
  if (auto presented = present_window(shell); !presented)
    TAMSU_WARN(kTarget, "close prompt: {}", presented.error());
  // The question says where a minimised Tamsu is found again: in the task
  // bar always, with a tray icon only where the desktop shows one.
  (void)shell.emit_to("main", "tamsu://close/ask",
                      shell.has_tray() ? R"({"tray":true})" : R"({"tray":false})");
  return true;
}

// ---- wiring -----------------------------------------------------------------

void wire_tray(ShellPort& shell) {
  // These callbacks and the listener below hold the shell by reference, so it has to outlive them.
  shell.set_tray_content(TrayContent{
      .tooltip = [&shell] { return tray_tooltip_for_state(current_recording_state_name(shell)); },
      .show = [&shell] { (void)present_window(shell); },
      .quit = [&shell] { (void)shell.request_exit(0); },
  });
  // Without a tray the shell drops the tooltip: nothing is built here.
  shell.listen("recording:snapshot", [&shell](std::string_view payload) {
    (void)shell.set_tray_tooltip(tray_tooltip_for_snapshot(payload));
  });
  // Without a loaded profile the tray is shown.
  bool show_tray = true;
  if (auto state = shell.states().get<profile::AppState>())
    show_tray = profile::current_machine_settings(*state).show_tray_icon;
  (void)build_tray(shell, show_tray);
}

std::optional<bool> minimize_on_close_announced(std::string_view payload_json,
                                                std::optional<bool> before) {
  auto payload = json::parse_json(payload_json);
  const json::JsonValue* settings = payload ? payload->find("settings") : nullptr;
  const json::JsonValue* value =
      settings != nullptr ? settings->find("minimize_on_close") : nullptr;
  // Tested before `value`, which is also null when the payload is unreadable: such a payload keeps
  // the earlier choice, while `{"settings":{}}` clears it, so that closing asks again.
  if (settings == nullptr) return before;
  if (value == nullptr || value->is_null()) return std::nullopt;
  const std::optional<bool> flag = value->as_bool();
  // A value of another type, such as the text "yes", also keeps the earlier choice.
  return flag ? flag : before;
}

void wire_main_close_handler(ShellPort& shell) {
  if (!shell.has_window("main")) return;
  // This machine's choice as read here and announced since: the decision
  // runs on the window thread, which reads no settings file and waits on
  // no settings lock (a save holds it across its writes).
  struct CloseChoice {
    // Guards the value between the listener, which writes it, and the close decision, which reads
    // it; both closures share ownership of the struct.
    std::mutex mutex;
    std::optional<bool> minimize_on_close;
  };
  auto choice = std::make_shared<CloseChoice>();
  if (auto state = shell.states().get<profile::AppState>())
    choice->minimize_on_close = profile::current_machine_settings(*state).minimize_on_close;
  shell.listen("machine-settings:changed", [choice](std::string_view payload) {
    std::lock_guard lock(choice->mutex);
    choice->minimize_on_close = minimize_on_close_announced(payload, choice->minimize_on_close);
  });
  auto decide = [&shell, choice] {
    std::optional<bool> minimize_on_close;
    {
      // Held only for the copy, so an announcement does not wait while the shell minimises the
      // window or asks the question.
      std::lock_guard lock(choice->mutex);
      minimize_on_close = choice->minimize_on_close;
    }
    return on_main_close_requested(shell, minimize_on_close);
  };
  if (auto attached = shell.set_close_handler("main", std::move(decide)); !attached) {
    TAMSU_WARN(kTarget, "main window close handler: {}", attached.error().message);
  }
}

void build_hidden_windows(ShellPort& shell) {
  if (auto built = build_mini_window(shell); !built)
    TAMSU_WARN(kTarget, "mini-window pre-create failed: {}", built.error());
  // A failure here is not final, because show_reminder builds the reminder window again before it
  // uses it.
  if (auto built = build_reminder_window(shell); !built)
    TAMSU_WARN(kTarget, "reminder-window pre-create failed: {}", built.error());
}

void wire_window_logic(ShellPort& shell) {
  StateRegistry& states = shell.states();
  // Registered ahead of the wiring, so that the handlers and the reminder functions find these
  // states when they look them up.
  states.manage(std::make_shared<ReminderState>());
  states.manage(std::make_shared<ClosePromptPending>());
  states.manage(std::make_shared<ReminderServices>());
  wire_tray(shell);
  wire_main_close_handler(shell);
  build_hidden_windows(shell);
}

}  // namespace tamsu::app
