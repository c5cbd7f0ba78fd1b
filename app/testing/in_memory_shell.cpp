#include "tamsu/testing/in_memory_shell.hpp"

#include <algorithm>
#include <string>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::app {

std::expected<void, ShellError> InMemoryShell::emit_all(std::string_view event,
                                                        std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!broadcast_failure_.empty()) return std::unexpected(ShellError{broadcast_failure_});
  events_.push_back({std::string(event), std::string(payload_json)});
  return {};
}

std::expected<void, ShellError> InMemoryShell::emit_to(std::string_view label,
                                                       std::string_view event,
                                                       std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!broadcast_failure_.empty()) return std::unexpected(ShellError{broadcast_failure_});
  events_.push_back({std::string(event), std::string(payload_json), std::string(label)});
  return {};
}

std::expected<void, ShellError> InMemoryShell::send_channel(std::uint32_t channel_id,
                                                            std::string_view message_json) {
  std::lock_guard lock(mutex_);
  channel_messages_.push_back({channel_id, std::string(message_json)});
  return {};
}

bool InMemoryShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

std::expected<void, ShellError> InMemoryShell::show_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(ShellError{"window not found"});
  std::lock_guard lock(mutex_);
  window_operations_.push_back("show:" + std::string(label));
  return {};
}

std::expected<void, ShellError> InMemoryShell::hide_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected(ShellError{"window not found"});
  std::lock_guard lock(mutex_);
  window_operations_.push_back("hide:" + std::string(label));
  return {};
}

std::expected<bool, ShellError> InMemoryShell::window_has_focus(std::string_view label) {
  if (!has_window(label)) return std::unexpected(ShellError{"window not found"});
  std::lock_guard lock(mutex_);
  return focused_window_ == label;
}

void InMemoryShell::set_focused_window(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  focused_window_ = std::move(label);
}

std::expected<void, ShellError> InMemoryShell::build_tray(bool show) {
  std::lock_guard lock(mutex_);
  window_operations_.push_back(show ? "tray:show" : "tray:hide");
  if (!tray_failure_.empty()) return std::unexpected(ShellError{tray_failure_});
  tray_shown_ = show;
  return {};
}

std::expected<void, ShellError> InMemoryShell::register_record_hotkey(
    const std::optional<std::string>& combination) {
  std::lock_guard lock(mutex_);
  window_operations_.push_back("hotkey:" + combination.value_or("none"));
  hotkey_.reset();
  if (!combination) return {};
  auto refused = refused_hotkeys_.find(*combination);
  if (refused != refused_hotkeys_.end()) return std::unexpected(ShellError{refused->second});
  hotkey_ = combination;
  return {};
}

std::expected<void, ShellError> InMemoryShell::minimize_main_window() {
  if (!has_window("main")) return {};
  std::lock_guard lock(mutex_);
  window_operations_.push_back("minimize:main");
  return {};
}

std::expected<void, ShellError> InMemoryShell::request_exit(int status) {
  std::lock_guard lock(mutex_);
  window_operations_.push_back("exit:" + std::to_string(status));
  return {};
}

void InMemoryShell::refuse_hotkey(std::string combination, std::string error_text) {
  std::lock_guard lock(mutex_);
  refused_hotkeys_[std::move(combination)] = std::move(error_text);
}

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

std::expected<std::optional<std::filesystem::path>, ShellError> InMemoryShell::run_file_dialog(
    const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(dialog);
  if (dialog_answers_.empty()) return std::optional<std::filesystem::path>();
  std::optional<std::filesystem::path> answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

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

void InMemoryShell::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(label));
}

void InMemoryShell::fail_broadcasts(std::string error_text) {
  std::lock_guard lock(mutex_);
  broadcast_failure_ = std::move(error_text);
}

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

std::vector<std::string> events_off_contract(const InMemoryShell& shell) {
  const std::vector<EventSpec> events = event_table();
  const std::vector<RecordTypeSpec> types = contract_record_types();
  std::vector<std::string> problems;
  for (const auto& event : shell.events()) {
    const EventSpec* spec = find_event(events, event.name);
    if (spec == nullptr) {
      problems.push_back(event.name + " is not in the event table");
      continue;
    }
    auto payload = json::parse_json(event.payload);
    if (!payload) {
      problems.push_back(event.name + ": payload is not JSON: " + event.payload);
      continue;
    }
    for (std::string& problem : contract_value_problems(spec->payload, *payload, types)) {
      problems.push_back(event.name + ": " + problem + " in " + event.payload);
    }
  }
  return problems;
}

}  // namespace tamsu::app
