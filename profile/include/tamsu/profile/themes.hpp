// The user's own style sheets: every "{name}.css" in the profile's `css`
// folder is a theme the settings offer. The folder is seeded with
// `default.css`, a commented copy of the interface's design tokens.
//
//   auto names = profile::list_css_themes(profile_dir / "css", stylesheet);
//   auto text = profile::read_css_theme(profile_dir / "css", "dark");
//
// A theme is read only from a regular file in the folder itself (a link is
// refused, never followed), at most 512 KiB, as UTF-8 text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::profile {

inline constexpr std::uint64_t kThemeSizeLimit = 524'288;

enum class ThemeErrorKind { Config, Io };

struct ThemeError {
  ThemeErrorKind kind = ThemeErrorKind::Io;
  std::string text;
};

// The starting file: the explanation, then the first ":root" rule of the
// built-in style sheet as a comment (an empty ":root {}" when it has none).
std::string default_theme_text(std::string_view builtin_stylesheet);

// Creates the folder, writes `default.css` when nothing of that name is
// there (a failed write is passed over), and answers the theme names in
// byte order. Fails with Io "css dir: {}".
[[nodiscard]] std::expected<std::vector<std::string>, ThemeError> list_css_themes(
    const std::filesystem::path& css_dir, std::string_view builtin_stylesheet);

// The text of "{name}.css". The caller has checked the name against the
// theme name rules; a name with "/" is refused here too. Fails with Config
// "theme {} not found", Config "theme {} exceeds 512 KB" or Io
// "read theme: {}".
[[nodiscard]] std::expected<std::string, ThemeError> read_css_theme(
    const std::filesystem::path& css_dir, std::string_view name);

// Not empty, no "..", and only ASCII letters, digits, space, "-", "." and
// "_": a theme name that can only ever name a file inside the theme folder.
bool is_plain_theme_name(std::string_view name);

}  // namespace tamsu::profile
