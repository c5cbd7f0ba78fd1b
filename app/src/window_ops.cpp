#include "tamsu/app/window_ops.hpp"

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

}  // namespace

std::expected<void, std::string> build_small_window(ShellPort& shell, const WindowConfig& config,
                                                    std::function<bool()> on_close) {
  if (shell.has_window(config.label)) return {};
  if (auto built = shell.build_window(config); !built)
    return std::unexpected(fmt::format("build {} window: {}", config.label, built.error().message));
  if (auto attached = shell.set_close_handler(config.label, std::move(on_close)); !attached) {
    TAMSU_WARN(kTarget, "{} window close handler: {}", config.label, attached.error().message);
  }
  return {};
}

std::expected<void, std::string> build_mini_window(ShellPort& shell) {
  // Closing the bar means going back to the main window; the bar stays.
  return build_small_window(shell, mini_window_config(), [&shell] {
    (void)present_window(shell);
    return true;
  });
}

std::expected<void, std::string> present_window(ShellPort& shell) {
  if (shell.has_window("mini")) {
    if (auto hidden = shell.hide_window("mini"); !hidden)
      return std::unexpected(fmt::format("hide mini window: {}", hidden.error().message));
  }
  if (!shell.has_window("main")) return {};
  if (shell.is_minimized("main").value_or(false)) {
    if (auto done = shell.unminimize_window("main"); !done)
      return std::unexpected(fmt::format("unminimize main window: {}", done.error().message));
  }
  if (auto shown = shell.show_window("main"); !shown)
    return std::unexpected(fmt::format("show main window: {}", shown.error().message));
  if (auto focused = shell.focus_window("main"); !focused)
    return std::unexpected(fmt::format("focus main window: {}", focused.error().message));
  return {};
}

std::expected<void, std::string> show_mini_window(ShellPort& shell) {
  if (auto built = build_mini_window(shell); !built) return built;
  if (auto shown = shell.show_window("mini"); !shown)
    return std::unexpected(fmt::format("show mini window: {}", shown.error().message));
  if (auto focused = shell.focus_window("mini"); !focused)
    return std::unexpected(fmt::format("focus mini window: {}", focused.error().message));
  if (shell.has_window("main")) {
    if (auto hidden = shell.hide_window("main"); !hidden)
      return std::unexpected(fmt::format("hide main window: {}", hidden.error().message));
  }
  return {};
}

}  // namespace tamsu::app
