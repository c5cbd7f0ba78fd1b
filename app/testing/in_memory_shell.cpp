#include "tamsu/testing/in_memory_shell.hpp"

#include <algorithm>

namespace tamsu::app {

std::expected<void, ShellError> InMemoryShell::emit_all(std::string_view event,
                                                        std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (!broadcast_failure_.empty()) return std::unexpected(ShellError{broadcast_failure_});
  events_.push_back({std::string(event), std::string(payload_json)});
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

}  // namespace tamsu::app
