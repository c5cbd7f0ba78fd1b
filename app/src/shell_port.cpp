#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

bool StateRegistry::manage_erased(std::type_index type, std::string_view name,
                                  std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  if (!by_type_.try_emplace(type, Entry{std::string(name), std::move(object)}).second) return false;
  order_.emplace_back(name);
  return true;
}

std::vector<std::string> StateRegistry::names() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return nullptr;
  return it->second.object;
}

bool StateRegistry::has(std::string_view state_name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [type, entry] : by_type_) {
    if (entry.name == state_name) return true;
  }
  return false;
}

std::expected<void, ShellError> ShellPort::build_tray(bool) {
  return std::unexpected(ShellError{"this shell has no system tray"});
}

std::expected<void, ShellError> ShellPort::register_record_hotkey(
    const std::optional<std::string>&) {
  return std::unexpected(ShellError{"this shell has no global shortcut service"});
}

std::expected<bool, ShellError> ShellPort::window_has_focus(std::string_view) {
  return std::unexpected(ShellError{"this shell cannot tell which window has the focus"});
}

std::expected<void, ShellError> ShellPort::minimize_main_window() {
  return std::unexpected(ShellError{"this shell has no main window"});
}

std::expected<void, ShellError> ShellPort::request_exit(int) {
  return std::unexpected(ShellError{"this shell cannot exit the application"});
}

}  // namespace tamsu::app
