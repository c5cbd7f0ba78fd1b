/*
 * Plays the desktop shell in memory: windows, tray, hotkey, dialogs, clipboard and events are
 * members guarded by one mutex. Operations such as showing or building a window log a key, look
 * for a failure scripted under it, and only then change state. Tests script failures and answers
 * beforehand and read copies of the logs afterwards. Callbacks are copied under the lock and
 * called once it is released, since they may call the shell again. The last function compares the
 * recorded events with the event contract.
 */
#include "tamsu/testing/in_memory_shell.hpp"

#include <algorithm>
#include <string>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::app {

// Takes no lock, so the caller must hold mutex_ and use the pointer only while it does. The first
// window with the label is returned.
InMemoryShell::WindowState* InMemoryShell::find_window(std::string_view label) {
  for (WindowState& window : windows_)
    if (window.label == label) return &window;
  return nullptr;
}

// The same search for const methods, with the same need for the lock.
const InMemoryShell::WindowState* InMemoryShell::find_window(std::string_view label) const {
  for (const WindowState& window : windows_)
    if (window.label == label) return &window;
  return nullptr;
}

// The caller holds mutex_. Keys are matched exactly as the operations build them, for example
// "show:main". The entry is not removed, so the operation keeps failing on later calls.
std::optional<ShellError> InMemoryShell::failure_of(const std::string& key) const {
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  return ShellError{it->second};
}

// Records the event, then calls the listeners registered under exactly that name. A scripted
// broadcast failure returns before both, so a failed event does not appear in events().
std::expected<void, ShellError> InMemoryShell::emit_all(std::string_view event,
                                                        std::string_view payload_json) {
  // Copies, so that the calls below do not walk listeners_ while another thread adds to it.
  std::vector<std::function<void(std::string_view)>> heard;
  {
    std::lock_guard lock(mutex_);
    if (!broadcast_failure_.empty()) return std::unexpected(ShellError{broadcast_failure_});
    events_.push_back({std::string(event), std::string(payload_json)});
    for (const auto& [name, listener] : listeners_)
      if (name == event) heard.push_back(listener);
  }
  // Outside the lock: a listener may call the shell again.
  for (const auto& listener : heard) listener(payload_json);
  return {};
}

// Records the event with its target label. Listeners are not called, and the label need not belong
// to a window.
std::expected<void, ShellError> InMemoryShell::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!broadcast_failure_.empty()) return std::unexpected(ShellError{broadcast_failure_});
  events_.push_back({std::string(event), std::string(payload_json), std::string(label)});
  return {};
}

// fail_broadcasts does not reach this: a channel message is recorded and succeeds.
std::expected<void, ShellError> InMemoryShell::send_channel(std::uint32_t channel_id,
                                                            std::string_view message_json) {
  std::lock_guard lock(mutex_);
  channel_messages_.push_back({channel_id, std::string(message_json)});
  return {};
}

bool InMemoryShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return find_window(label) != nullptr;
}

// An unknown window is refused before the log entry, a scripted failure after it. A failed attempt
// is therefore listed in window_operations() while the window keeps its state.
std::expected<void, ShellError> InMemoryShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  const std::string key = "show:" + std::string(label);
  window_operations_.push_back(key);
  if (auto failed = failure_of(key)) return std::unexpected(*failed);
  window->visible = true;
  return {};
}

// Same order of steps as show_window. The close handler is not asked here; request_close does
// that.
std::expected<void, ShellError> InMemoryShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  const std::string key = "hide:" + std::string(label);
  window_operations_.push_back(key);
  if (auto failed = failure_of(key)) return std::unexpected(*failed);
  window->visible = false;
  return {};
}

std::expected<bool, ShellError> InMemoryShell::window_has_focus(std::string_view label) {
  // has_window takes the lock and releases it again, so it is called before this method takes its
  // own.
  if (!has_window(label)) return std::unexpected(ShellError{"window not found"});
  std::lock_guard lock(mutex_);
  // With no focused window the optional is empty and the comparison is false.
  return focused_window_ == label;
}

// The label is not checked against the windows. This is the one place that moves the focus, and an
// empty optional takes it from all of them.
void InMemoryShell::set_focused_window(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  focused_window_ = std::move(label);
}

// Every call is logged, and a failure set by fail_tray stops hiding as well as showing. Showing a
// tray that is already there succeeds without asking for the tooltip again. Without a tooltip
// function the text is "Tamsu".
std::expected<void, ShellError> InMemoryShell::build_tray(bool show) {
  std::function<std::string()> tooltip;
  {
    std::lock_guard lock(mutex_);
    window_operations_.push_back(show ? "tray:show" : "tray:hide");
    if (!tray_failure_.empty()) return std::unexpected(ShellError{tray_failure_});
    if (!show) {
      tray_shown_ = false;
      // The text goes with the tray, so tray_tooltip() is empty while none is shown.
      tray_tooltip_.reset();
      return {};
    }
    if (tray_shown_) return {};
    tooltip = tray_content_.tooltip;
  }
  // Asked outside the lock, as the real shell asks the core.
  std::string text = tooltip ? tooltip() : std::string("Tamsu");
  std::lock_guard lock(mutex_);
  tray_shown_ = true;
  tray_tooltip_ = std::move(text);
  return {};
}

bool InMemoryShell::has_tray() {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

// Only stores the content. Its tooltip function is asked when build_tray next puts up a tray; one
// already shown keeps its text.
void InMemoryShell::set_tray_content(TrayContent content) {
  std::lock_guard lock(mutex_);
  tray_content_ = std::move(content);
}

// Fails through the key "tray:tooltip", not through fail_tray. With no tray shown, the call
// succeeds and the text is dropped.
std::expected<void, ShellError> InMemoryShell::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_of("tray:tooltip")) return std::unexpected(*failed);
  if (tray_shown_) tray_tooltip_ = std::string(text);
  return {};
}

std::optional<std::string> InMemoryShell::tray_tooltip() const {
  std::lock_guard lock(mutex_);
  return tray_tooltip_;
}

// A label that exists already counts as success and is neither logged nor listed in
// built_windows(). After a scripted failure no window exists, so the build can be tried again.
std::expected<void, ShellError> InMemoryShell::build_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (find_window(config.label) != nullptr) return {};
  const std::string key = "build:" + config.label;
  window_operations_.push_back(key);
  if (auto failed = failure_of(key)) return std::unexpected(*failed);
  windows_.push_back(WindowState{config.label, config.visible, false, {}});
  built_windows_.push_back(config);
  return {};
}

// Changes no state beyond the log, so after a successful call window_has_focus still answers as
// before.
std::expected<void, ShellError> InMemoryShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (find_window(label) == nullptr) return std::unexpected(ShellError{"window not found"});
  const std::string key = "focus:" + std::string(label);
  window_operations_.push_back(key);
  // Whether the window system grants it is the test's to script
  // (set_focused_window).
  if (auto failed = failure_of(key)) return std::unexpected(*failed);
  return {};
}

// The question mark keeps the key of this query apart from that of an operation. Queries are not
// logged.
std::expected<bool, ShellError> InMemoryShell::is_minimized(std::string_view label) {
  std::lock_guard lock(mutex_);
  const WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  if (auto failed = failure_of("minimized?:" + std::string(label))) return std::unexpected(*failed);
  return window->minimized;
}

// Clears the minimized flag only; a hidden window stays hidden.
std::expected<void, ShellError> InMemoryShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  const std::string key = "unminimize:" + std::string(label);
  window_operations_.push_back(key);
  if (auto failed = failure_of(key)) return std::unexpected(*failed);
  window->minimized = false;
  return {};
}

// Reports the visible flag alone: a window that is shown but minimized still counts as visible.
std::expected<bool, ShellError> InMemoryShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  const WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  if (auto failed = failure_of("visible?:" + std::string(label))) return std::unexpected(*failed);
  return window->visible;
}

// The log entry holds the size, the failure key does not. For "main" at 800.9 by 600 the log says
// "size:main:800x600", with the fraction cut off, and the failure is looked up under "size:main".
// The size itself is not kept.
std::expected<void, ShellError> InMemoryShell::set_inner_size(std::string_view label, double width,
                                                              double height) {
  std::lock_guard lock(mutex_);
  if (find_window(label) == nullptr) return std::unexpected(ShellError{"window not found"});
  window_operations_.push_back("size:" + std::string(label) + ":" +
                               std::to_string(static_cast<long long>(width)) + "x" +
                               std::to_string(static_cast<long long>(height)));
  if (auto failed = failure_of("size:" + std::string(label))) return std::unexpected(*failed);
  return {};
}

// Logged with its coordinates, for example "move:main:-5,10", while the failure key is just
// "move:main". No position is stored.
std::expected<void, ShellError> InMemoryShell::set_outer_position(std::string_view label,
                                                                  std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  if (find_window(label) == nullptr) return std::unexpected(ShellError{"window not found"});
  window_operations_.push_back("move:" + std::string(label) + ":" + std::to_string(x) + "," +
                               std::to_string(y));
  if (auto failed = failure_of("move:" + std::string(label))) return std::unexpected(*failed);
  return {};
}

namespace {

// A place that was never scripted and one scripted as empty give the same answer: success with no
// monitor. Called with the shell's mutex held, as the map is passed by reference.
std::expected<std::optional<MonitorInfo>, ShellError> scripted_monitor(
    const std::map<std::string, std::optional<MonitorInfo>>& monitors, const std::string& where) {
  auto it = monitors.find(where);
  if (it == monitors.end()) return std::optional<MonitorInfo>();
  return it->second;
}

}  // namespace

// Uses the place "pointer" in the map that also holds the monitors of windows by label, so a
// window labelled "pointer" would share this entry.
std::expected<std::optional<MonitorInfo>, ShellError> InMemoryShell::monitor_under_pointer() {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_of("monitor:pointer")) return std::unexpected(*failed);
  return scripted_monitor(monitors_, "pointer");
}

// The failure is looked up first, so it can be scripted for a label that has no window. Otherwise
// such a label gives success with no monitor, not "window not found".
std::expected<std::optional<MonitorInfo>, ShellError> InMemoryShell::window_monitor(
    std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_of("monitor:" + std::string(label))) return std::unexpected(*failed);
  if (find_window(label) == nullptr) return std::optional<MonitorInfo>();
  return scripted_monitor(monitors_, std::string(label));
}

std::expected<std::optional<MonitorInfo>, ShellError> InMemoryShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_of("monitor:primary")) return std::unexpected(*failed);
  return scripted_monitor(monitors_, "primary");
}

// Replaces an earlier handler. The handler returns true to keep the window open.
std::expected<void, ShellError> InMemoryShell::set_close_handler(
    std::string_view label, std::function<bool()> on_close_request) {
  std::lock_guard lock(mutex_);
  WindowState* window = find_window(label);
  if (window == nullptr) return std::unexpected(ShellError{"window not found"});
  window->on_close = std::move(on_close_request);
  return {};
}

// There is no way to unregister, so whatever the callback captures must outlive the last emit_all
// of that event.
void InMemoryShell::listen(std::string event, std::function<void(std::string_view)> heard) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(std::move(event), std::move(heard));
}

// Acts as a close request on the window. If the handler returns false, or there is none, the
// window is hidden but stays in windows_, so it can be shown again. An unknown label gives false.
bool InMemoryShell::request_close(std::string_view label) {
  std::function<bool()> handler;
  {
    std::lock_guard lock(mutex_);
    WindowState* window = find_window(label);
    if (window == nullptr) return false;
    handler = window->on_close;
  }
  const bool kept = handler ? handler() : false;
  if (!kept) {
    std::lock_guard lock(mutex_);
    // Searched again, because the lock was released while the handler ran and the earlier pointer
    // may no longer hold.
    if (WindowState* window = find_window(label)) window->visible = false;
  }
  return kept;
}

// Sets the state directly for a test: nothing is logged, and an unknown label is ignored.
void InMemoryShell::set_visible(std::string_view label, bool visible) {
  std::lock_guard lock(mutex_);
  if (WindowState* window = find_window(label)) window->visible = visible;
}

void InMemoryShell::set_minimized(std::string_view label, bool minimized) {
  std::lock_guard lock(mutex_);
  if (WindowState* window = find_window(label)) window->minimized = minimized;
}

// A second call for the same key replaces the text. The key's presence decides, so even an empty
// text makes the operation fail.
void InMemoryShell::fail_operation(std::string key, std::string error_text) {
  std::lock_guard lock(mutex_);
  failures_[std::move(key)] = std::move(error_text);
}

// The place is "pointer", "primary" or a window's label.
void InMemoryShell::set_monitor(std::string where, std::optional<MonitorInfo> monitor) {
  std::lock_guard lock(mutex_);
  monitors_[std::move(where)] = monitor;
}

// An unknown window is simply not visible here, where is_visible returns an error.
bool InMemoryShell::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const WindowState* window = find_window(label);
  return window != nullptr && window->visible;
}

std::vector<WindowConfig> InMemoryShell::built_windows() const {
  std::lock_guard lock(mutex_);
  return built_windows_;
}

// The hook runs first and unlocked, even for a combination that is then refused. The old hotkey is
// dropped before the refusal is checked, so a refused change leaves none registered.
std::expected<void, ShellError> InMemoryShell::register_record_hotkey(
    const std::optional<std::string>& combination) {
  std::function<void(const std::optional<std::string>&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hotkey_hook_;
  }
  if (hook) hook(combination);
  std::lock_guard lock(mutex_);
  window_operations_.push_back("hotkey:" + combination.value_or("none"));
  hotkey_.reset();
  // No combination means unregistering, logged as "hotkey:none".
  if (!combination) return {};
  auto refused = refused_hotkeys_.find(*combination);
  if (refused != refused_hotkeys_.end()) return std::unexpected(ShellError{refused->second});
  hotkey_ = combination;
  return {};
}

// A missing main window is a success and leaves no log entry, unlike the operations that take a
// label.
std::expected<void, ShellError> InMemoryShell::minimize_main_window() {
  std::lock_guard lock(mutex_);
  WindowState* main = find_window("main");
  if (main == nullptr) return {};
  window_operations_.push_back("minimize:main");
  if (auto failed = failure_of("minimize:main")) return std::unexpected(*failed);
  main->minimized = true;
  return {};
}

// Only logs the request; the process runs on. The status is in the log, as in "exit:3", but the
// failure key is plain "exit".
std::expected<void, ShellError> InMemoryShell::request_exit(int status) {
  std::lock_guard lock(mutex_);
  window_operations_.push_back("exit:" + std::to_string(status));
  if (auto failed = failure_of("exit")) return std::unexpected(*failed);
  return {};
}

// Matched as exact text, and refused on each later registration too.
void InMemoryShell::refuse_hotkey(std::string combination, std::string error_text) {
  std::lock_guard lock(mutex_);
  refused_hotkeys_[std::move(combination)] = std::move(error_text);
}

// Holds one hook: a later call replaces it, and an empty function removes it.
void InMemoryShell::on_hotkey_registration(
    std::function<void(const std::optional<std::string>&)> hook) {
  std::lock_guard lock(mutex_);
  hotkey_hook_ = std::move(hook);
}

// build_tray tests for an empty text, so passing one lifts the failure.
void InMemoryShell::fail_tray(std::string error_text) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(error_text);
}

bool InMemoryShell::tray_shown() const {
  std::lock_guard lock(mutex_);
  return tray_shown_;
}

std::optional<std::string> InMemoryShell::registered_hotkey() const {
  std::lock_guard lock(mutex_);
  return hotkey_;
}

// Returns at once with the next queued answer, one for each dialog in the order they were queued.
// With none left it succeeds with no path, the same result as a queued empty answer.
std::expected<std::optional<std::filesystem::path>, ShellError> InMemoryShell::run_file_dialog(
    const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(dialog);
  if (dialog_answers_.empty()) return std::optional<std::filesystem::path>();
  std::optional<std::filesystem::path> answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

// Each text is appended, so a test sees all writes and not just the last one.
std::expected<void, ShellError> InMemoryShell::write_clipboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  clipboard_texts_.emplace_back(text);
  return {};
}

void InMemoryShell::queue_dialog_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

std::vector<FileDialog> InMemoryShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::string> InMemoryShell::clipboard_texts() const {
  std::lock_guard lock(mutex_);
  return clipboard_texts_;
}

// The window starts hidden and is not listed in built_windows() or the log, which sets it apart
// from one made by build_window.
void InMemoryShell::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  windows_.push_back(WindowState{std::move(label), false, false, {}});
}

// Applies to emit_all and emit_to until it is called with an empty text.
void InMemoryShell::fail_broadcasts(std::string error_text) {
  std::lock_guard lock(mutex_);
  broadcast_failure_ = std::move(error_text);
}

// A copy made under the lock, so a test can walk it while other threads go on emitting.
std::vector<InMemoryShell::Event> InMemoryShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<InMemoryShell::ChannelMessage> InMemoryShell::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}

std::vector<std::string> InMemoryShell::window_operations() const {
  std::lock_guard lock(mutex_);
  return window_operations_;
}

// Returns one text for each problem and goes through all events rather than stopping at the first.
// An empty result means that each event is in the table and its payload fits the entry.
std::vector<std::string> events_off_contract(const InMemoryShell& shell) {
  const std::vector<EventSpec> events = event_table();
  const std::vector<RecordTypeSpec> types = contract_record_types();
  std::vector<std::string> problems;
  for (const auto& event : shell.events()) {
    const EventSpec* spec = find_event(events, event.name);
    if (spec == nullptr) {
      problems.push_back(event.name + " is not in the event table");
      // Without a table entry there is nothing to hold the payload against, so its checks are
      // skipped.
      continue;
    }
    auto payload = json::parse_json(event.payload);
    if (!payload) {
      problems.push_back(event.name + ": payload is not JSON: " + event.payload);
      continue;
    }
    // One payload can break the contract in several places, and each problem gets its own text.
    for (std::string& problem : contract_value_problems(spec->payload, *payload, types)) {
      problems.push_back(event.name + ": " + problem + " in " + event.payload);
    }
  }
  return problems;
}

}  // namespace tamsu::app
