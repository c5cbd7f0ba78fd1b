// The global shortcut service on X11: one grabbed key combination on the
// root window, reported on the service's own thread. libX11 is loaded when
// the service opens, so the program runs (without a hot-key) where it is
// missing. Wayland sessions have no equivalent and are not served.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tamsu/app/settings/record_hotkey.hpp"

namespace tamsu::shell {

class X11HotkeyService {
 public:
  // Called on the service thread for every press (not the release).
  using PressHandler = std::function<void(const app::Accelerator&)>;

  // `display` empty: the DISPLAY of the environment.
  [[nodiscard]] static std::expected<std::unique_ptr<X11HotkeyService>, std::string> open(
      const std::string& display, PressHandler on_press);
  ~X11HotkeyService();
  X11HotkeyService(const X11HotkeyService&) = delete;
  X11HotkeyService& operator=(const X11HotkeyService&) = delete;

  // Releases the current grab, then grabs `accelerator` (none: nothing).
  // Another client holding the combination is an error ("BadAccess").
  // Returns once the X server has answered.
  [[nodiscard]] std::expected<void, std::string> set_hotkey(
      const std::optional<app::Accelerator>& accelerator);

  // The X keysym name of a canonical key name ("R" → "r", "PageUp" → "Prior").
  static std::optional<std::string> keysym_name(const std::string& canonical_key);

  struct Impl;

 private:
  explicit X11HotkeyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsu::shell
