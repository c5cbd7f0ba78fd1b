// The record hot-key's combination text ("Control+Alt+R"): tokens joined by
// "+", modifiers first and one main key last, compared without regard to
// case. The parser's messages are the ones the settings page shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/shell_port.hpp"

namespace tamsu::app {

enum HotkeyModifier : std::uint8_t {
  kHotkeyAlt = 1,
  kHotkeyControl = 2,
  kHotkeyShift = 4,
  kHotkeySuper = 8,
};

struct Accelerator {
  std::uint8_t modifiers = 0;
  // The key's canonical name: "R", "0", "F13", "ArrowUp", "Space", "PageUp",
  // "Minus", "Numpad5", "AudioVolumeUp".
  std::string key;

  bool operator==(const Accelerator&) const = default;
};

inline constexpr std::string_view kDefaultRecordHotkey = "Control+Alt+R";

// Any accelerator of the shortcut service's grammar; modifiers are optional.
[[nodiscard]] std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);
// An accelerator with at least one modifier.
[[nodiscard]] std::expected<Accelerator, std::string> parse_record_hotkey(std::string_view text);

// Makes `combination` the record hot-key (none turns it off). The previous
// registration is gone whatever the outcome.
[[nodiscard]] std::expected<void, AppError> register_record_hotkey(
    ShellPort& shell, const std::optional<std::string>& combination);

}  // namespace tamsu::app
