// The application shell on GTK 3 and WebKitGTK 4.1: windows by label, each
// with one web view on the embedded interface, the command bridge, events,
// channels, file dialogs and the clipboard. It is the core's ShellPort.
//
//   gtk_init(&argc, &argv);
//   auto shell = GtkShell::create(std::move(context), ShellOptions{});
//   app::Dispatcher dispatcher({shell->get(), spawner, app::command_table()});
//   (*shell)->attach(dispatcher);
//   (*shell)->create_window(app::main_window_config());
//   (*shell)->run();
//
// Everything of GTK runs on the thread that called create() (the main
// thread); the ShellPort operations may be called from any thread and are
// carried out there in the order they were made.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/commands.hpp"

namespace tamsu::shell {

// What lets a WebDriver session (WebKitWebDriver) drive the windows. The
// shipped program has none: only the window tests' program links the one in
// tamsu/shell/automation.hpp.
class AutomationHook {
 public:
  virtual ~AutomationHook() = default;
  // Called once, before any window exists, with the shell's
  // WebKitWebContext; `main_view` answers the main window's WebKitWebView
  // (null before it exists) on the main thread.
  virtual void attach(void* web_context, std::function<void*()> main_view) = 0;
};

struct ShellOptions {
  // The web inspector; off in release builds.
  bool devtools = false;
  // Null: no WebDriver session can drive the windows.
  std::shared_ptr<AutomationHook> automation;
  // Called once, on the main thread, after the first frame the main window
  // paints once its page's load is committed (start-up's timing).
  std::function<void()> on_first_paint;
};

class GtkShell final : public app::ShellPort {
 public:
  // GTK must be initialised.
  [[nodiscard]] static std::expected<std::unique_ptr<GtkShell>, std::string> create(
      app::AppContext context, ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Bridge calls reach the core through `dispatcher` from now on; it must
  // outlive the shell's event loop.
  void attach(app::Dispatcher& dispatcher);

  // Builds the window of `config` (nothing when one of its label exists)
  // and loads the interface into it; "build {label} window: {error}".
  [[nodiscard]] std::expected<void, std::string> create_window(const app::WindowConfig& config);

  // Runs the event loop until quit() or request_exit().
  void run();
  // The status request_exit() asked for; 0 when none did.
  int exit_status() const;
  // Callable from any thread.
  void quit();

  const app::AppContext& context() const;

  // What a press of the record hot-key does; runs on the shortcut
  // service's thread, so it only hands the work on.
  void set_record_hotkey_handler(std::function<void()> on_press);

  // app::ShellPort
  app::StateRegistry& states() override;
  [[nodiscard]] std::expected<void, app::ShellError> emit_all(
      std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] std::expected<void, app::ShellError> emit_to(
      std::string_view label, std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] std::expected<void, app::ShellError> send_channel(
      std::uint32_t channel_id, std::string_view message_json) override;
  bool has_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, app::ShellError> show_window(std::string_view label) override;
  [[nodiscard]] std::expected<void, app::ShellError> hide_window(std::string_view label) override;
  [[nodiscard]] std::expected<bool, app::ShellError> window_has_focus(
      std::string_view label) override;
  [[nodiscard]] std::expected<std::optional<std::filesystem::path>, app::ShellError>
  run_file_dialog(const app::FileDialog& dialog) override;
  [[nodiscard]] std::expected<void, app::ShellError> write_clipboard_text(
      std::string_view text) override;
  [[nodiscard]] std::expected<void, app::ShellError> minimize_main_window() override;
  // Ends the event loop; the caller's exit sequence runs after run().
  [[nodiscard]] std::expected<void, app::ShellError> request_exit(int status) override;
  void set_tray_content(app::TrayContent content) override;
  bool has_tray() override;
  // The tray "tamsu-tray" with "Show Tamsu" and "Quit", the tooltip as the
  // indicator's title.
  [[nodiscard]] std::expected<void, app::ShellError> build_tray(bool show) override;
  [[nodiscard]] std::expected<void, app::ShellError> set_tray_tooltip(
      std::string_view text) override;
  [[nodiscard]] std::expected<void, app::ShellError> build_window(
      const app::WindowConfig& config) override;
  [[nodiscard]] std::expected<void, app::ShellError> focus_window(std::string_view label) override;
  [[nodiscard]] std::expected<bool, app::ShellError> is_minimized(std::string_view label) override;
  [[nodiscard]] std::expected<void, app::ShellError> unminimize_window(
      std::string_view label) override;
  [[nodiscard]] std::expected<bool, app::ShellError> is_visible(std::string_view label) override;
  [[nodiscard]] std::expected<void, app::ShellError> set_inner_size(std::string_view label,
                                                                    double width,
                                                                    double height) override;
  [[nodiscard]] std::expected<void, app::ShellError> set_outer_position(std::string_view label,
                                                                        std::int32_t x,
                                                                        std::int32_t y) override;
  [[nodiscard]] std::expected<std::optional<app::MonitorInfo>, app::ShellError>
  monitor_under_pointer() override;
  [[nodiscard]] std::expected<std::optional<app::MonitorInfo>, app::ShellError> window_monitor(
      std::string_view label) override;
  [[nodiscard]] std::expected<std::optional<app::MonitorInfo>, app::ShellError> primary_monitor()
      override;
  [[nodiscard]] std::expected<void, app::ShellError> set_close_handler(
      std::string_view label, std::function<bool()> on_close_request) override;
  void listen(std::string event, std::function<void(std::string_view)> heard) override;
  // Through the X11 shortcut service, opened on first use; a desktop
  // without X11 has no global shortcuts and says so.
  [[nodiscard]] std::expected<void, app::ShellError> register_record_hotkey(
      const std::optional<std::string>& combination) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The blocking warning a second copy shows before it exits; GTK must be
// initialised.
void show_already_running_dialog();

}  // namespace tamsu::shell
