/*
 * Holds a registry of shared state objects keyed by type, and a set of shell operations that all
 * decline. The registry keeps a map for lookup and a separate list for registration order, both
 * guarded by one mutex. Shell operations whose result can carry an error return one that says what
 * is lacking; the others answer false or do nothing.
 */
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

// The object arrives without its static type, so the caller must pass the type index that belongs
// to it: find relies on that index alone. Returns false when the type is taken, leaving the first
// object and the order list as they were.
bool StateRegistry::manage_erased(std::type_index type, std::string_view name,
                                  std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  // The object is moved into the temporary Entry even when the type is taken, so a rejected object
  // loses that reference here, with the mutex still held.
  if (!by_type_.try_emplace(type, Entry{std::string(name), std::move(object)}).second) return false;
  order_.emplace_back(name);
  return true;
}

// Returns a copy made under the lock, so the caller can walk it while other threads register.
std::vector<std::string> StateRegistry::names() const {
  std::lock_guard lock(mutex_);
  return order_;
}

// The returned share keeps the object alive after the lock is gone. An unregistered type gives
// null.
std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = by_type_.find(type);
  if (it == by_type_.end()) return nullptr;
  return it->second.object;
}

// The map is keyed by type, so a name takes a walk through the entries. Two types may carry the
// same name; one match is enough.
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

// An error keeps "cannot tell" apart from false, which would claim the window lacks the focus.
std::expected<bool, ShellError> ShellPort::window_has_focus(std::string_view) {
  return std::unexpected(ShellError{"this shell cannot tell which window has the focus"});
}

std::expected<void, ShellError> ShellPort::minimize_main_window() {
  return std::unexpected(ShellError{"this shell has no main window"});
}

std::expected<void, ShellError> ShellPort::request_exit(int) {
  return std::unexpected(ShellError{"this shell cannot exit the application"});
}

bool ShellPort::has_tray() { return false; }

void ShellPort::set_tray_content(TrayContent) {}

std::expected<void, ShellError> ShellPort::set_tray_tooltip(std::string_view) {
  return std::unexpected(ShellError{"this shell has no system tray"});
}

namespace {

ShellError no_window_operations() {
  return ShellError{"this shell has no window operations of that kind"};
}

}  // namespace

std::expected<void, ShellError> ShellPort::build_window(const WindowConfig&) {
  return std::unexpected(no_window_operations());
}
std::expected<void, ShellError> ShellPort::focus_window(std::string_view) {
  return std::unexpected(no_window_operations());
}
std::expected<bool, ShellError> ShellPort::is_minimized(std::string_view) {
  return std::unexpected(no_window_operations());
}
std::expected<void, ShellError> ShellPort::unminimize_window(std::string_view) {
  return std::unexpected(no_window_operations());
}
std::expected<bool, ShellError> ShellPort::is_visible(std::string_view) {
  return std::unexpected(no_window_operations());
}
std::expected<void, ShellError> ShellPort::set_inner_size(std::string_view, double, double) {
  return std::unexpected(no_window_operations());
}
std::expected<void, ShellError> ShellPort::set_outer_position(std::string_view, std::int32_t,
                                                              std::int32_t) {
  return std::unexpected(no_window_operations());
}
// The optional inside leaves room for "no monitor found", which is a different answer from this
// failure.
std::expected<std::optional<MonitorInfo>, ShellError> ShellPort::monitor_under_pointer() {
  return std::unexpected(no_window_operations());
}
std::expected<std::optional<MonitorInfo>, ShellError> ShellPort::window_monitor(std::string_view) {
  return std::unexpected(no_window_operations());
}
std::expected<std::optional<MonitorInfo>, ShellError> ShellPort::primary_monitor() {
  return std::unexpected(no_window_operations());
}
std::expected<void, ShellError> ShellPort::set_close_handler(std::string_view,
                                                             std::function<bool()>) {
  return std::unexpected(no_window_operations());
}
// The handler is dropped and no error can be returned, so a caller does not learn that no event
// will arrive.
void ShellPort::listen(std::string, std::function<void(std::string_view)>) {}

}  // namespace tamsu::app
