// The window logic of the three windows ("main", "mini", "reminder"), the
// tray, the meeting reminders, the main window's close decision and the exit
// sequence. Everything acts through the ShellPort, so the same code runs on
// the GTK shell and on InMemoryShell in tests.
//
//   wire_window_logic(shell, WindowLogicServices{...});  // once, at set-up
//   auto shown = show_reminder(shell, ReminderPayload{CalendarPrompt{"Weekly sync"}}, 116);
//
// Window operations fail with plain texts ("hide mini window: {}"): the
// interface shows them as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/app/window_ops.hpp"
#include "tamsu/common/clock.hpp"

namespace tamsu::app {

// ---- windows ----------------------------------------------------------------

// The reminder window, created hidden when missing, its close handler
// attached; "build reminder window: {error}".
[[nodiscard]] std::expected<void, std::string> build_reminder_window(ShellPort& shell);
// Logs a failure ("minimize main window: {}").
void minimize_main_window(ShellPort& shell);

// ---- tray -------------------------------------------------------------------

// "Tamsu — paused", "Tamsu — recording", else "Tamsu — idle".
std::string tray_tooltip_for_state(std::string_view state);
// The tooltip for a "recording:snapshot" payload: its `state` member when
// that is a string, else idle.
std::string tray_tooltip_for_snapshot(std::string_view payload_json);
// The recorder's state name now; "idle" without a recording.
std::string current_recording_state_name(ShellPort& shell);
// Builds or removes the tray "tamsu-tray"; a failure is logged as a warning
// "system tray unavailable: {}" and returned.
[[nodiscard]] std::expected<void, ShellError> build_tray(ShellPort& shell, bool show);

// ---- reminders --------------------------------------------------------------

struct CalendarPrompt {
  std::string title;
};
struct MeetingPromptShown {};
struct MeetingEndedPrompt {
  std::string app;
};
using ReminderPayload = std::variant<CalendarPrompt, MeetingPromptShown, MeetingEndedPrompt>;

// The pending prompt; the last one stays readable after the window hides.
class ReminderState {
 public:
  static constexpr std::string_view state_name = "ReminderState";
  void set(ReminderPayload payload);
  std::optional<ReminderPayload> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ReminderPayload> payload_;
};

// {"kind":"calendar","title":…}, {"kind":"meeting"}, {"kind":"meeting_ended","app":…}
// or null.
std::string reminder_payload_json(const std::optional<ReminderPayload>& payload);

inline constexpr double kReminderWidth = 300;
inline constexpr double kReminderHeight = 116;
inline constexpr double kMeetingPromptHeight = 152;

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};
// 16 logical pixels in from the monitor's top-right corner, in physical
// pixels.
WindowPosition reminder_position(const MonitorInfo& monitor);

// Stores the payload, sizes, places, tells the page and shows the window.
[[nodiscard]] std::expected<void, std::string> show_reminder(ShellPort& shell,
                                                             ReminderPayload payload,
                                                             double height);

// The next local midnight after `now` (Unix seconds) in the process's time
// zone; now + 86,400 when that midnight does not exist, the earlier instant
// when it exists twice.
std::int64_t next_local_midnight(std::int64_t now);

// What the reminder's choices need besides the shell.
struct ReminderServices {
  static constexpr std::string_view state_name = "ReminderServices";
  const common::Clock* clock = &common::real_clock();
  // The reminder's "start": the hot-key's start task in the program.
  std::function<void()> start_recording;
};

[[nodiscard]] std::expected<void, std::string> reminder_action(ShellPort& shell,
                                                               std::string_view choice);

// ---- close decision, exit ----------------------------------------------------

// The main window's close request: true keeps the window (minimised, or
// asking the user), false lets it close and asks the shell to exit. A
// pending prompt, a locked vault (or none registered) and
// `minimize_on_close` false quit.
bool on_main_close_requested(ShellPort& shell, std::optional<bool> minimize_on_close);
// This machine's `minimize_on_close` after a "machine-settings:changed"
// payload: its value (absent or null: ask), or `before` when the payload
// says nothing readable of it.
std::optional<bool> minimize_on_close_announced(std::string_view payload_json,
                                                std::optional<bool> before);

// ---- wiring -----------------------------------------------------------------

// Registers the states, the tray's content and tooltip listener, the main
// window's close handler, builds the tray (when `show_tray_icon`) and the
// hidden small windows. Each failing step is logged; the next one runs.
void wire_window_logic(ShellPort& shell);
// Its parts, for a start-up that registers the states itself: the tray's
// content, tooltip listener and icon; the main window's close handler; the
// hidden small windows.
void wire_tray(ShellPort& shell);
void wire_main_close_handler(ShellPort& shell);
void build_hidden_windows(ShellPort& shell);

// show_mini_window, show_main_window, show_reminder_window, reminder_payload,
// reminder_action.
std::vector<CommandDef> window_command_rows();

}  // namespace tamsu::app
