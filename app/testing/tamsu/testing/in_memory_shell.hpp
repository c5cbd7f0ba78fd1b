// For tests: a ShellPort that keeps everything in memory and records what
// the core did, so tests can assert on events, channel messages and window
// operations.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // While set, showing or removing the tray fails with this text.
  void fail_tray(std::string error_text);

  bool tray_shown() const;
  // The registered record hot-key; none when none is.
  std::optional<std::string> registered_hotkey() const;

  std::vector<Event> events() const;
  std::vector<ChannelMessage> channel_messages() const;
  // "show:main", "hide:mini", "tray:show", "tray:hide", "hotkey:Control+Alt+R",
  // "hotkey:none", "minimize:main", "exit:0", ... in call order (refused
  // calls included).
  std::vector<std::string> window_operations() const;

 private:
  StateRegistry states_;
  mutable std::mutex mutex_;
  std::string broadcast_failure_;
  std::vector<Event> events_;
  std::vector<ChannelMessage> channel_messages_;
  std::vector<std::string> windows_;
  std::optional<std::string> focused_window_;
  std::vector<std::string> window_operations_;
  std::string tray_failure_;
  bool tray_shown_ = false;
  std::map<std::string, std::string> refused_hotkeys_;
  std::optional<std::string> hotkey_;
  std::deque<std::optional<std::filesystem::path>> dialog_answers_;
  std::vector<FileDialog> dialogs_;
  std::vector<std::string> clipboard_texts_;
};

// What is wrong with the events `shell` has recorded against the core's
// event table: a name it does not list, a payload that is not JSON or not of
// the listed type. Empty when every event fits.
std::vector<std::string> events_off_contract(const InMemoryShell& shell);

}  // namespace tamsu::app
