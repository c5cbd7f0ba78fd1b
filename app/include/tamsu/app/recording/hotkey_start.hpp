// What a record hot-key press starts: the microphone it picks among the
// audio graph's nodes, and the start itself. The reminder window's "start"
// runs the very same start. A press never stops or resumes a recording:
// while one runs or is paused it only brings the main window forward.
//
// Every expected outcome is reported to the windows as an event:
// "hotkey:started", "hotkey:start-failed" (with the sentence for the user)
// or "hotkey:no-mic".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::vault {
class VaultState;
}  // namespace tamsu::vault

namespace tamsu::app {

// First rule that finds a node wins, each in graph order: the input named
// by the stored `default_mic_key`; the default input when it is a real
// (not virtual) input; the first real input. Monitors are never chosen.
std::optional<audio::AudioSource> choose_hotkey_microphone(
    std::span<const audio::AudioSource> nodes, const std::optional<std::string>& default_mic_key,
    const std::optional<std::string>& default_source_name);

struct HotkeySources {
  std::vector<audio::AudioSource> nodes;
  // The node name of the system's default input, when known.
  std::optional<std::string> default_source;
};
// A PipeWire graph snapshot and the default input; a failed snapshot is
// Recording "list sources: {}". Blocking.
[[nodiscard]] std::expected<HotkeySources, AppError> list_hotkey_sources();

// What a hot-key start needs besides the recording services; registered at
// start-up (state "HotkeyStartServices"). Without it a press does nothing
// but log.
struct HotkeyStartServices {
  static constexpr std::string_view state_name = "HotkeyStartServices";
  // Runs the start tasks and their blocking jobs; must outlive the shell.
  runtime::Runtime* runtime = nullptr;
  // Terms accepted, consent given, onboarding complete and vault open.
  // Unset: not ready, so a press only brings the main window forward.
  std::function<bool()> ready_to_record;
  std::function<std::expected<HotkeySources, AppError>()> list_sources = list_hotkey_sources;
  // How long after a start the mini window appears unless the main window
  // took the focus.
  std::chrono::milliseconds mini_window_delay{400};
  // The start's title is the time of day of the press.
  const common::Clock* clock = &common::real_clock();
};

// The program's readiness for a hot-key start: the terms and the consent
// page are accepted and the first-run wizard has finished (their records
// are in the configuration folder of `env`), and the vault is open.
std::function<bool()> profile_ready_to_record(profile::UserEnvironment env,
                                              std::shared_ptr<const vault::VaultState> vault);

inline constexpr std::string_view kHotkeyStartedEvent = "hotkey:started";
inline constexpr std::string_view kHotkeyStartFailedEvent = "hotkey:start-failed";
inline constexpr std::string_view kHotkeyNoMicEvent = "hotkey:no-mic";

// The start of one press. Fails only when a blocking job did not complete
// (Recording "audio enum task failed: {}" or "start task failed: {}").
boost::asio::awaitable<std::expected<void, AppError>> start_recording_from_hotkey(
    ShellPort& shell, runtime::CancellationToken token);

// The detached task of a press, and of the reminder's "start"; each logs
// its error ("record hotkey: {}", "reminder start: {}"). None when the
// start is not set up or the runtime has shut down.
std::optional<runtime::TaskHandle> hotkey_start_task(ShellPort& shell);
std::optional<runtime::TaskHandle> reminder_start_task(ShellPort& shell);

// What the shortcut service calls on a press: it only spawns the task.
std::function<void()> hotkey_shortcut_handler(ShellPort& shell);

}  // namespace tamsu::app
