// The program's own windows as other subsystems bring them forward: the
// main window and the small recording bar ("mini"), through the shell
// port's window operations. They fail with plain texts ("hide mini window:
// {}"): the interface shows them as they are.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tamsu/app/app_context.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

// Set by the main window's close handling while the interface asks whether
// closing should minimize or quit; taken (read and cleared at once) by the
// answer.
struct ClosePromptPending {
  static constexpr std::string_view state_name = "ClosePromptPending";
  std::atomic<bool> pending{false};
};

// The window of `config`, created hidden when missing, `on_close` attached
// as its close handler (a failure to attach is logged); "build {label}
// window: {error}".
[[nodiscard]] std::expected<void, std::string> build_small_window(ShellPort& shell,
                                                                  const WindowConfig& config,
                                                                  std::function<bool()> on_close);
// The small bar; closing it goes back to the main window.
[[nodiscard]] std::expected<void, std::string> build_mini_window(ShellPort& shell);
// Puts "mini" away and brings "main" forward; the first failing step ends
// it ("hide mini window: {}", "unminimize main window: {}", ...).
[[nodiscard]] std::expected<void, std::string> present_window(ShellPort& shell);
// Shows and focuses "mini", then hides "main".
[[nodiscard]] std::expected<void, std::string> show_mini_window(ShellPort& shell);

}  // namespace tamsu::app
