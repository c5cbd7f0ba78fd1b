/*
 * Starts a recording from a hot key or a reminder without help from the page. A task spawned on
 * the runtime checks readiness, lists the sources in a blocking job, picks a microphone, begins
 * the recording in a second blocking job and then arranges the windows. Outcomes meant for the
 * user show the main window, some with an event, and count as success; only missing services or a
 * job that did not complete come back as an error, which the task logs. HotkeyStartServices must
 * be in the shell's states before the first press, as it supplies the runtime, clock, readiness
 * test and listing.
 */
#include "tamsu/app/recording/hotkey_start.hpp"

#include <utility>

#include <fmt/format.h>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/window_ops.hpp"
#include "tamsu/audio/default_devices.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/consent.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {

namespace {

constexpr std::string_view kTarget = "commands::recording";

// Failures are of no use to the caller and are dropped.
void present_main_window(ShellPort& shell) { (void)present_window(shell); }

// The payload is the friendly sentence as a JSON string; the technical text goes to the log only.
void emit_start_failed(ShellPort& shell, const AppError& error) {
  (void)shell.emit_all(kHotkeyStartFailedEvent,
                       json::write_json_compact(json::JsonValue(friendly_message(error))));
}

// A paused recording counts as in progress, a slot without a recorder does not. The lock ends with
// this call, so the answer can be outdated at once; start_recording_from_hotkey therefore also
// handles AlreadyRecording later.
bool recording_in_progress(ShellPort& shell) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return false;
  auto lock = handle->lock();
  const recording::ActiveRecording* active = handle->slot().get();
  if (active == nullptr || !active->recorder) return false;
  return active->recorder->state() == records::RecorderState::Recording ||
         active->recorder->state() == records::RecorderState::Paused;
}

// Both starts run this; only the log line of an error tells them apart.
boost::asio::awaitable<void> run_start(ShellPort* shell, bool reminder,
                                       runtime::CancellationToken token) {
  auto done = co_await start_recording_from_hotkey(*shell, std::move(token));
  if (done) co_return;
  if (reminder) {
    TAMSU_WARN(kTarget, "reminder start: {}", fmt_app_error(done.error()));
  } else {
    TAMSU_WARN(kTarget, "record hotkey: {}", fmt_app_error(done.error()));
  }
}

// Empty when the services are missing or their runtime is null or shut down. The task keeps only
// the shell's address, so the shell must outlive it.
std::optional<runtime::TaskHandle> spawn_start(ShellPort& shell, bool reminder) {
  auto services = shell.states().get<HotkeyStartServices>();
  if (!services || services->runtime == nullptr || services->runtime->is_shut_down()) {
    TAMSU_WARN(kTarget, "{}: the hot-key start is not set up",
               reminder ? "reminder start" : "record hotkey");
    return std::nullopt;
  }
  ShellPort* app = &shell;
  return services->runtime->spawn(reminder ? "reminder_start" : "hotkey_start",
                                  [app, reminder](runtime::CancellationToken token) {
                                    // The lambda is no coroutine itself: it passes its captures as
                                    // arguments, which run_start keeps in its own frame, so
                                    // nothing there refers back to the lambda.
                                    return run_start(app, reminder, std::move(token));
                                  });
}

}  // namespace

// Three rules in turn: the stored choice, the system's default source, the first real input in
// list order. With nodes virt_in (virtual), speakers.monitor and usb_mic, a stored
// "speakers.monitor" fails as a monitor, a default "virt_in" fails as virtual, and usb_mic is
// taken. Empty when no rule finds a node.
std::optional<audio::AudioSource> choose_hotkey_microphone(
    std::span<const audio::AudioSource> nodes, const std::optional<std::string>& default_mic_key,
    const std::optional<std::string>& default_source_name) {
  auto is_input = [](const audio::AudioSource& node) {
    return node.kind == audio::DeviceKind::Mic;
  };
  auto real_input = [&](const audio::AudioSource& node) {
    return is_input(node) && !node.is_virtual;
  };
  // The stored choice counts only when it names an input: a monitor would
  // record the computer's sound as the user's voice.
  if (default_mic_key) {
    // A virtual input is accepted here because it was chosen by name; the two rules below skip
    // virtual ones.
    for (const auto& node : nodes)
      if (is_input(node) && node.node_name == *default_mic_key) return node;
  }
  if (default_source_name) {
    for (const auto& node : nodes)
      if (real_input(node) && node.node_name == *default_source_name) return node;
  }
  for (const auto& node : nodes)
    if (real_input(node)) return node;
  return std::nullopt;
}

std::expected<HotkeySources, AppError> list_hotkey_sources() {
  auto graph = audio::snapshot_pipewire_graph();
  if (!graph) {
    return std::unexpected(
        AppError::recording(fmt::format("list sources: {}", graph.error().to_string())));
  }
  // Having no default source is no failure, since the choice then falls to the first real input.
  return HotkeySources{std::move(*graph), audio::query_default_source()};
}

// The shell is used again after each wait, so it must live until the coroutine ends.
boost::asio::awaitable<std::expected<void, AppError>> start_recording_from_hotkey(
    ShellPort& shell, runtime::CancellationToken token) {
  auto services = shell.states().get<HotkeyStartServices>();
  if (!services || services->runtime == nullptr) {
    co_return std::unexpected(AppError::recording("the hot-key start is not set up"));
  }
  // An unset readiness test counts as not ready. A press in this state is answered by the main
  // window alone, with no event and no log line.
  if (!services->ready_to_record || !services->ready_to_record() || recording_in_progress(shell)) {
    present_main_window(shell);
    co_return std::expected<void, AppError>{};
  }
  std::optional<std::string> default_mic_key;
  if (auto state = shell.states().get<profile::AppState>()) {
    default_mic_key = profile::current_machine_settings(*state).default_mic_key;
  }

  auto listing_job = services->runtime->spawn_blocking(services->list_sources);
  // Two results are nested here: the outer one tells whether the job completed, the inner one
  // whether the listing worked. A job that threw is returned for the task to log; a failed listing
  // is shown to the user.
  auto listing = co_await listing_job.result(token);
  if (!listing) {
    co_return std::unexpected(
        AppError::recording(fmt::format("audio enum task failed: {}", listing.error().text())));
  }
  if (!*listing) {
    TAMSU_WARN(kTarget, "record hotkey: audio enumeration failed: {}",
               fmt_app_error(listing->error()));
    present_main_window(shell);
    emit_start_failed(shell, listing->error());
    co_return std::expected<void, AppError>{};
  }
  const auto mic =
      choose_hotkey_microphone((*listing)->nodes, default_mic_key, (*listing)->default_source);
  if (!mic) {
    TAMSU_WARN(kTarget, "record hotkey: no microphone to start from");
    present_main_window(shell);
    (void)shell.emit_all(kHotkeyNoMicEvent, "null");
    co_return std::expected<void, AppError>{};
  }

  auto style = shell.states().get<ClockStyle>();
  StartRequest request;
  request.mic_source_id = mic->id;
  // The title is the local time of day, in 12-hour form when no ClockStyle is registered.
  request.title = format_clock_time(common::local_civil_now(*services->clock),
                                    style ? style->hour12.load() : true);
  request.single_local_speaker = true;
  ShellPort* app = &shell;
  auto start_job = services->runtime->spawn_blocking(
      [app, request = std::move(request)] { return begin_recording(*app, request); });
  auto started = co_await start_job.result(token);
  if (!started) {
    co_return std::unexpected(
        AppError::recording(fmt::format("start task failed: {}", started.error().text())));
  }
  if (!*started) {
    present_main_window(shell);
    // A press that came with another one: the other's recording began
    // while this one listed the sources, as a press during a recording.
    if (started->error().kind == AppErrorKind::AlreadyRecording)
      co_return std::expected<void, AppError>{};
    TAMSU_WARN(kTarget, "record hotkey: start failed: {}", fmt_app_error(started->error()));
    emit_start_failed(shell, started->error());
    co_return std::expected<void, AppError>{};
  }

  (void)shell.emit_all(kHotkeyStartedEvent, "null");
  present_main_window(shell);
  // Gives the desktop time to hand over the focus before it is asked for. The recording already
  // runs, so the window check follows even when the wait was cut short.
  auto slept = co_await runtime::sleep_for(services->mini_window_delay, token);
  (void)slept;
  // The small window shows that a recording runs whenever the main window
  // could not take the focus (the desktop may refuse to raise it).
  const bool main_focused =
      shell.has_window("main") && shell.window_has_focus("main").value_or(false);
  // A main window that is missing, or whose focus cannot be read, counts as not focused, so in
  // doubt the small window appears.
  if (!main_focused) (void)show_mini_window(shell);
  co_return std::expected<void, AppError>{};
}

// The returned test looks at the vault and the stored files on each call, so an unlock or a
// consent given later counts without building it anew. A null vault is never ready.
std::function<bool()> profile_ready_to_record(profile::UserEnvironment env,
                                              std::shared_ptr<const vault::VaultState> vault) {
  return [env = std::move(env), vault = std::move(vault)] {
    if (!vault || !vault::vault_is_unlocked(*vault)) return false;
    auto config = profile::app_config_dir_path(env);
    return config && profile::load_eula(*config) && profile::load_consent(*config) &&
           profile::onboarding_complete_exists(env);
  };
}

std::optional<runtime::TaskHandle> hotkey_start_task(ShellPort& shell) {
  return spawn_start(shell, false);
}

std::optional<runtime::TaskHandle> reminder_start_task(ShellPort& shell) {
  return spawn_start(shell, true);
}

// Returns as soon as the task is spawned, so the outcome of a press shows only in events, windows
// and the log. It must not be called once the shell is gone.
std::function<void()> hotkey_shortcut_handler(ShellPort& shell) {
  return [app = &shell] { (void)hotkey_start_task(*app); };
}

}  // namespace tamsu::app
