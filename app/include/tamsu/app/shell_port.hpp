// What the core needs from the application shell that hosts the interface:
// the registry of shared state objects, broadcasting events, the channels
// that carry a command's partial results, and window operations. The window
// system's shell implements it; tests use InMemoryShell
// (tamsu/testing/in_memory_shell.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tamsu::app {

struct ShellError {
  std::string message;
};

// One instance of each shared type for the life of the process. A type
// names itself for error texts and the command table through a static
// member: `static constexpr std::string_view state_name = "AppState";`.
class StateRegistry {
 public:
  // False when an object of this type is registered already (the first one
  // stays).
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    return manage_erased(std::type_index(typeid(T)), T::state_name,
                         std::shared_ptr<void>(std::move(object)));
  }

  // Null when no object of this type is registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

  bool has(std::string_view state_name) const;
  // The names of the registered objects, in the order they were registered.
  std::vector<std::string> names() const;

 private:
  bool manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> object);
  std::shared_ptr<void> find(std::type_index type) const;

  struct Entry {
    std::string name;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::map<std::type_index, Entry> by_type_;
  std::vector<std::string> order_;
};

struct FileFilter {
  std::string name;
  // Without the dot: "wav", "m4a".
  std::vector<std::string> extensions;
};

// A file chooser of the window system, owned by one window.
struct FileDialog {
  enum class Kind : std::uint8_t { OpenFile, PickFolder, SaveFile };
  Kind kind = Kind::OpenFile;
  std::string title;
  // SaveFile: the name offered at first.
  std::string default_name;
  std::vector<FileFilter> filters;
  std::string parent = "main";
};

struct WindowConfig;

// A monitor's full bounds (not its work area) in physical pixels, and the
// factor from logical to physical pixels.
struct MonitorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

// What the tray shows and does; the shell asks for the tooltip when it
// builds the icon.
struct TrayContent {
  std::function<std::string()> tooltip;
  std::function<void()> show;
  std::function<void()> quit;
};

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  virtual StateRegistry& states() = 0;

  // Sends an event to every window and every listener in the core. The
  // payload is JSON text. Callable from any thread.
  [[nodiscard]] virtual std::expected<void, ShellError> emit_all(std::string_view event,
                                                                 std::string_view payload_json) = 0;

  // Sends an event to the window with this label only.
  [[nodiscard]] virtual std::expected<void, ShellError> emit_to(std::string_view label,
                                                                std::string_view event,
                                                                std::string_view payload_json) = 0;

  // Sends one message (JSON text) into a channel the interface opened.
  [[nodiscard]] virtual std::expected<void, ShellError> send_channel(
      std::uint32_t channel_id, std::string_view message_json) = 0;

  virtual bool has_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, ShellError> show_window(std::string_view label) = 0;
  [[nodiscard]] virtual std::expected<void, ShellError> hide_window(std::string_view label) = 0;

  // Desktop integration that not every shell has; the defaults refuse, so
  // a shell without a tray or hot-key service says so instead of pretending.
  //
  // Shows the tray icon (once: an icon already shown stays as it is) or
  // removes it (nothing to remove is fine).
  [[nodiscard]] virtual std::expected<void, ShellError> build_tray(bool show);
  // Makes `combination` the one registered record hot-key ("Control+Alt+R");
  // none leaves no hot-key registered. The previous registration is
  // dropped first and is not restored on failure.
  [[nodiscard]] virtual std::expected<void, ShellError> register_record_hotkey(
      const std::optional<std::string>& combination);
  // Whether the window with this label has the input focus.
  [[nodiscard]] virtual std::expected<bool, ShellError> window_has_focus(std::string_view label);
  // Minimizes the main window when there is one.
  [[nodiscard]] virtual std::expected<void, ShellError> minimize_main_window();
  // Asks the application to exit with this status.
  [[nodiscard]] virtual std::expected<void, ShellError> request_exit(int status);
  // Whether the tray icon is there for the user to see: built, and shown by
  // the desktop (a desktop without a tray host shows none).
  [[nodiscard]] virtual bool has_tray();
  // What the next tray built shows and does.
  virtual void set_tray_content(TrayContent content);
  // The tray icon's tooltip; nothing happens when there is no icon.
  [[nodiscard]] virtual std::expected<void, ShellError> set_tray_tooltip(std::string_view text);

  // Window operations beyond show and hide. Each fails with the shell's
  // text when the window does not exist or the window system refuses.
  //
  // Builds the window of `config` hidden or shown as it says; nothing
  // happens when a window of its label exists.
  [[nodiscard]] virtual std::expected<void, ShellError> build_window(const WindowConfig& config);
  [[nodiscard]] virtual std::expected<void, ShellError> focus_window(std::string_view label);
  [[nodiscard]] virtual std::expected<bool, ShellError> is_minimized(std::string_view label);
  [[nodiscard]] virtual std::expected<void, ShellError> unminimize_window(std::string_view label);
  [[nodiscard]] virtual std::expected<bool, ShellError> is_visible(std::string_view label);
  // Logical pixels.
  [[nodiscard]] virtual std::expected<void, ShellError> set_inner_size(std::string_view label,
                                                                       double width, double height);
  // Physical pixels; the shell converts for window systems that place
  // windows in logical ones.
  [[nodiscard]] virtual std::expected<void, ShellError> set_outer_position(std::string_view label,
                                                                           std::int32_t x,
                                                                           std::int32_t y);
  // None: not found (no pointer, no monitor there, no such window).
  [[nodiscard]] virtual std::expected<std::optional<MonitorInfo>, ShellError>
  monitor_under_pointer();
  [[nodiscard]] virtual std::expected<std::optional<MonitorInfo>, ShellError> window_monitor(
      std::string_view label);
  [[nodiscard]] virtual std::expected<std::optional<MonitorInfo>, ShellError> primary_monitor();
  // Runs on the main thread when the window system asks to close the
  // window; true keeps the window open. Without a handler the window is
  // hidden.
  [[nodiscard]] virtual std::expected<void, ShellError> set_close_handler(
      std::string_view label, std::function<bool()> on_close_request);
  // Also hears every event sent with emit_all, on the sending thread.
  virtual void listen(std::string event, std::function<void(std::string_view payload_json)> heard);

  // Shows the chooser and waits for the user: the chosen path, or nothing
  // when they cancelled. Callable from any thread.
  [[nodiscard]] virtual std::expected<std::optional<std::filesystem::path>, ShellError>
  run_file_dialog(const FileDialog& dialog) = 0;
  [[nodiscard]] virtual std::expected<void, ShellError> write_clipboard_text(
      std::string_view text) = 0;
};

}  // namespace tamsu::app
