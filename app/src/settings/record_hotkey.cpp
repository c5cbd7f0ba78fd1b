/*
 * Parses hot-key text such as "Control+Alt+R" into modifier bits and one key name, and registers
 * it with the shell. parse_accelerator holds the grammar, parse_record_hotkey adds the demand for
 * a modifier, and register_record_hotkey parses before it asks the OS. The original text, not the
 * parsed form, is what the shell receives; parsing here decides whether it is asked at all.
 */
#include "tamsu/app/settings/record_hotkey.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::app {

namespace {

constexpr std::string_view kTarget = "tamsu::hotkey";

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive it. A token of blanks alone
// comes back empty, which the parser reports as an error.
std::string_view trim_token(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Expects upper case and returns 0 for a word that is not a modifier, which tells the parser to
// try it as a key. The "command or control" spellings mean Control here, while plain COMMAND means
// Super.
std::uint8_t modifier_of(std::string_view upper_token) {
  if (upper_token == "ALT" || upper_token == "OPTION") return kHotkeyAlt;
  if (upper_token == "CONTROL" || upper_token == "CTRL" || upper_token == "COMMANDORCONTROL" ||
      upper_token == "COMMANDORCTRL" || upper_token == "CMDORCONTROL" || upper_token == "CMDORCTRL")
    return kHotkeyControl;
  if (upper_token == "SHIFT") return kHotkeyShift;
  if (upper_token == "SUPER" || upper_token == "COMMAND" || upper_token == "CMD")
    return kHotkeySuper;
  return 0;
}

// Unused alias slots are empty views, which key_of skips.
struct NamedKey {
  std::string_view canonical;
  // Further spellings, upper case.
  std::array<std::string_view, 3> aliases;
};

// Named keys; letters, digits and F1..F24 are handled before this table.
constexpr NamedKey kNamedKeys[] = {
    {"Backquote", {"`"}},
    {"Backslash", {"\\"}},
    {"BracketLeft", {"["}},
    {"BracketRight", {"]"}},
    {"Comma", {","}},
    {"Equal", {"="}},
    {"Minus", {"-"}},
    {"Period", {"."}},
    {"Quote", {"'"}},
    {"Semicolon", {";"}},
    {"Slash", {"/"}},
    {"Backspace", {}},
    {"CapsLock", {}},
    {"Enter", {"RETURN"}},
    {"Space", {" "}},
    {"Tab", {}},
    {"Delete", {"DEL"}},
    {"End", {}},
    {"Home", {}},
    {"Insert", {}},
    {"PageDown", {}},
    {"PageUp", {}},
    {"PrintScreen", {}},
    {"ScrollLock", {}},
    {"ArrowDown", {"DOWN"}},
    {"ArrowLeft", {"LEFT"}},
    {"ArrowRight", {"RIGHT"}},
    {"ArrowUp", {"UP"}},
    {"Escape", {"ESC"}},
    {"NumLock", {}},
    {"NumpadAdd", {"NUMADD", "NUMPADPLUS"}},
    {"NumpadDecimal", {"NUMDECIMAL"}},
    {"NumpadDivide", {"NUMDIVIDE"}},
    {"NumpadEnter", {"NUMENTER"}},
    {"NumpadEqual", {"NUMEQUAL"}},
    {"NumpadMultiply", {"NUMMULTIPLY"}},
    {"NumpadSubtract", {"NUMSUBTRACT"}},
    {"AudioVolumeDown", {"VOLUMEDOWN"}},
    {"AudioVolumeUp", {"VOLUMEUP"}},
    {"AudioVolumeMute", {"VOLUMEMUTE"}},
    {"MediaPlay", {}},
    {"MediaPause", {}},
    {"MediaPlayPause", {}},
    {"MediaStop", {}},
    {"MediaTrackNext", {}},
    {"MediaTrackPrevious", {"MEDIATRACKPREV"}},
};

// Maps the accepted spellings of a key to one name, ignoring case: "r" and "KeyR" give "R",
// "Digit5" gives "5", "Num7" gives "Numpad7". The length checks come first in each test, so the
// indexing after them stays in range.
std::optional<std::string> key_of(std::string_view token) {
  const std::string up = upper(token);
  if (up.size() == 1 && std::isalnum(static_cast<unsigned char>(up[0]))) return up;
  if (up.size() == 4 && up.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(up[3])))
    return up.substr(3);
  if (up.size() == 6 && up.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(up[5])))
    return up.substr(5);
  if (up.size() == 7 && up.starts_with("NUMPAD") && std::isdigit(static_cast<unsigned char>(up[6])))
    return "Numpad" + up.substr(6);
  if (up.size() == 4 && up.starts_with("NUM") && std::isdigit(static_cast<unsigned char>(up[3])))
    return "Numpad" + up.substr(3);
  // One or two digits without a leading zero, so std::stoi can neither throw nor overflow. "F5"
  // passes; "F05" and "F25" fall through to the table, match nothing there and are refused.
  if (up.size() >= 2 && up.size() <= 3 && up[0] == 'F' &&
      std::all_of(up.begin() + 1, up.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      up[1] != '0') {
    const int n = std::stoi(up.substr(1));
    if (n >= 1 && n <= 24) return up;
  }
  for (const auto& named : kNamedKeys) {
    if (up == upper(named.canonical)) return std::string(named.canonical);
    for (const auto alias : named.aliases) {
      if (!alias.empty() && up == alias) return std::string(named.canonical);
    }
  }
  return std::nullopt;
}

std::string invalid_format(std::string_view text) {
  return fmt::format(
      "Invalid hotkey format: \"{}\", an hotkey should have the modifiers first and only one main "
      "key, for example: \"Shift + Alt + K\"",
      echo_argument(text));
}

}  // namespace

// Splits at each plus sign and reads the tokens from left to right. "Ctrl + Alt + r" sets two
// modifier bits, then takes "R" as the key and ends there.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  Accelerator out;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    const auto plus = text.find('+', start);
    const auto token = trim_token(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // This catches empty text, a leading or trailing plus and a doubled one, so the plus character
    // itself cannot be written as a key.
    if (token.empty())
      return std::unexpected(
          fmt::format("Found empty token while parsing hotkey: {}", echo_argument(text)));
    // Checked before the token is looked at, so whatever follows the key is refused, a modifier
    // too: "R+Ctrl" fails just as "A+B" does.
    if (have_key) return std::unexpected(invalid_format(text));
    if (const auto modifier = modifier_of(upper(token)); modifier != 0) {
      // The bits are or-ed together, so a repeated modifier changes nothing.
      out.modifiers = static_cast<std::uint8_t>(out.modifiers | modifier);
    } else if (auto key = key_of(token)) {
      out.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected(fmt::format(
          "Couldn't recognize \"{}\" as a valid key for hotkey, if you feel like it should be, "
          "please report this to the makers of the shortcut library",
          echo_argument(token)));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Text of modifiers alone, such as "Ctrl+Alt", ends the loop without a key.
  if (!have_key) return std::unexpected(invalid_format(text));
  return out;
}

// The rule covers function keys too: "F5" alone parses as an accelerator but is refused here.
std::expected<Accelerator, std::string> parse_record_hotkey(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (parsed && parsed->modifiers == 0)
    return std::unexpected(
        fmt::format("{} needs a modifier (Control, Alt, Shift or Super)", echo_argument(text)));
  return parsed;
}

std::expected<void, AppError> register_record_hotkey(
    ShellPort& shell, const std::optional<std::string>& combination) {
  if (combination) {
    if (auto parsed = parse_record_hotkey(*combination); !parsed) {
      // The old registration goes either way, as with a refused one.
      (void)shell.register_record_hotkey(std::nullopt);
      return std::unexpected(AppError::config(parsed.error()));
    }
  }
  auto registered = shell.register_record_hotkey(combination);
  // No combination means the hot-key is switched off, which is answered as success whatever the
  // shell returned.
  if (!combination) return {};
  if (!registered) {
    // The shell's own message goes to the log alone; the caller gets a sentence that can be shown
    // to the user.
    TAMSU_WARN(kTarget, "record hotkey: the OS refused {}: {}", echo_argument(*combination),
               registered.error().message);
    return std::unexpected(
        AppError::config(fmt::format("Another app already uses {}. Pick a different combination.",
                                     echo_argument(*combination))));
  }
  TAMSU_INFO(kTarget, "record hotkey: registered {}", echo_argument(*combination));
  return {};
}

}  // namespace tamsu::app
