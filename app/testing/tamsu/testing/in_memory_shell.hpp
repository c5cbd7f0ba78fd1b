// For tests: a ShellPort that keeps everything in memory and records what
// the core did, so tests can assert on events, channel messages and window
// operations.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

class InMemoryShell final : public ShellPort {
 public:
  struct Event {
    std::string name;
    std::string payload;
    // Empty for an event to every window.
    std::string target = {};
  };
  struct ChannelMessage {
    std::uint32_t channel_id;
    std::string message;
  };

  StateRegistry& states() override { return states_; }
  [[nodiscard]] std::expected<void, ShellError> emit_all(std::string_view event,
                                                         std::string_view payload_json) override;
  [[nodiscard]] std::expected<void, ShellError> emit_to(std::string_view label,
                                                        std::string_view event,
                                                        std::string_view payload_json) override;
  [[nodiscard]] std::expected<void, ShellError> send_channel(
      std::uint32_t channel_id, std::string_view message_json) override;
  bool has_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> show_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> hide_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> build_tray(bool show) override;
  [[nodiscard]] std::expected<void, ShellError> register_record_hotkey(
      const std::optional<std::string>& combination) override;
  [[nodiscard]] std::expected<bool, ShellError> window_has_focus(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> minimize_main_window() override;
  [[nodiscard]] std::expected<void, ShellError> request_exit(int status) override;
  bool has_tray() override;
  void set_tray_content(TrayContent content) override;
  [[nodiscard]] std::expected<void, ShellError> set_tray_tooltip(std::string_view text) override;
  [[nodiscard]] std::expected<void, ShellError> build_window(const WindowConfig& config) override;
  [[nodiscard]] std::expected<void, ShellError> focus_window(std::string_view label) override;
  [[nodiscard]] std::expected<bool, ShellError> is_minimized(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> unminimize_window(std::string_view label) override;
  [[nodiscard]] std::expected<bool, ShellError> is_visible(std::string_view label) override;
  [[nodiscard]] std::expected<void, ShellError> set_inner_size(std::string_view label, double width,
                                                               double height) override;
  [[nodiscard]] std::expected<void, ShellError> set_outer_position(std::string_view label,
                                                                   std::int32_t x,
                                                                   std::int32_t y) override;
  [[nodiscard]] std::expected<std::optional<MonitorInfo>, ShellError> monitor_under_pointer()
      override;
  [[nodiscard]] std::expected<std::optional<MonitorInfo>, ShellError> window_monitor(
      std::string_view label) override;
  [[nodiscard]] std::expected<std::optional<MonitorInfo>, ShellError> primary_monitor() override;
  [[nodiscard]] std::expected<void, ShellError> set_close_handler(
      std::string_view label, std::function<bool()> on_close_request) override;
  void listen(std::string event, std::function<void(std::string_view)> heard) override;
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, ShellError> run_file_dialog(
      const FileDialog& dialog) override;
  [[nodiscard]] std::expected<void, ShellError> write_clipboard_text(
      std::string_view text) override;

  // The answers the next file dialogs give, in order; a dialog with none
  // queued is cancelled.
  void queue_dialog_answer(std::optional<std::filesystem::path> answer);
  std::vector<FileDialog> dialogs() const;
  std::vector<std::string> clipboard_texts() const;

  // Windows that exist; only these can be shown or hidden.
  void add_window(std::string label);
  // The window that has the input focus; none: no window has it.
  void set_focused_window(std::optional<std::string> label);
  // While set, every broadcast fails with this text.
  void fail_broadcasts(std::string error_text);
  // Registering this combination fails with the text (as when another
  // program holds it).
  void refuse_hotkey(std::string combination, std::string error_text);
  // Runs before every hot-key registration, outside the shell's lock, with
  // the combination asked for (none: the registration is dropped); lets a
  // test hold one registration while others go on.
  void on_hotkey_registration(std::function<void(const std::optional<std::string>&)> hook);
  // While set, showing or removing the tray fails with this text.
  void fail_tray(std::string error_text);

  // Scripted window state; a window added is hidden and not minimised.
  void set_visible(std::string_view label, bool visible);
  void set_minimized(std::string_view label, bool minimized);
  // The operation fails with `error_text` from now on. Keys: the entries of
  // window_operations() ("hide:mini", "focus:main", "build:mini",
  // "size:reminder", "move:reminder", "tray:tooltip", "exit") and the
  // questions "minimized?:main", "visible?:reminder", "monitor:pointer",
  // "monitor:primary" and "monitor:{label}".
  void fail_operation(std::string key, std::string error_text);
  // Where the monitor questions find one: "pointer", "primary" or a label.
  void set_monitor(std::string where, std::optional<MonitorInfo> monitor);
  // A close request from the window system: true when the window's handler
  // kept it open; a window without a handler is hidden.
  bool request_close(std::string_view label);
  bool is_window_visible(std::string_view label) const;
  std::vector<WindowConfig> built_windows() const;

  bool tray_shown() const;
  // The tray icon's tooltip; none without an icon.
  std::optional<std::string> tray_tooltip() const;
  // The registered record hot-key; none when none is.
  std::optional<std::string> registered_hotkey() const;

  std::vector<Event> events() const;
  std::vector<ChannelMessage> channel_messages() const;
  // "show:main", "hide:mini", "tray:show", "tray:hide", "hotkey:Control+Alt+R",
  // "hotkey:none", "minimize:main", "exit:0", "build:mini", "focus:main",
  // "unminimize:main", "size:reminder:300x116", "move:reminder:5128,32",
  // ... in call order (refused calls included).
  std::vector<std::string> window_operations() const;

 private:
  StateRegistry states_;
  mutable std::mutex mutex_;
  std::string broadcast_failure_;
  std::vector<Event> events_;
  std::vector<ChannelMessage> channel_messages_;
  struct WindowState {
    std::string label;
    bool visible = false;
    bool minimized = false;
    std::function<bool()> on_close;
  };
  WindowState* find_window(std::string_view label);
  const WindowState* find_window(std::string_view label) const;
  // Under mutex_: the scripted failure of `key`, if any.
  std::optional<ShellError> failure_of(const std::string& key) const;
  std::vector<WindowState> windows_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::optional<MonitorInfo>> monitors_;
  std::vector<WindowConfig> built_windows_;
  std::optional<std::string> tray_tooltip_;
  TrayContent tray_content_;
  std::vector<std::pair<std::string, std::function<void(std::string_view)>>> listeners_;
  std::optional<std::string> focused_window_;
  std::vector<std::string> window_operations_;
  std::string tray_failure_;
  bool tray_shown_ = false;
  std::map<std::string, std::string> refused_hotkeys_;
  std::optional<std::string> hotkey_;
  std::function<void(const std::optional<std::string>&)> hotkey_hook_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
  std::vector<FileDialog> dialogs_;
  std::vector<std::string> clipboard_texts_;
};

// What is wrong with the events `shell` has recorded against the core's
// event table: a name it does not list, a payload that is not JSON or not of
// the listed type. Empty when every event fits.
std::vector<std::string> events_off_contract(const InMemoryShell& shell);

}  // namespace tamsu::app
