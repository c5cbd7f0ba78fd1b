#include "tamsu/profile/themes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntro =
    "/* Tamsu theme override.\n"
    "   Files in this folder load after the built-in stylesheet and override only\n"
    "   what they name. The block below is this build's design tokens, for\n"
    "   reference: uncomment it and change values, or add any CSS rules.\n"
    "   Copy this file to create a new theme; every .css file in this folder\n"
    "   appears in Settings → Display. */\n";

ThemeError io_error(std::string text) { return ThemeError{ThemeErrorKind::Io, std::move(text)}; }

ThemeError config_error(std::string text) {
  return ThemeError{ThemeErrorKind::Config, std::move(text)};
}

// "dark" for "dark.css"; nothing for another extension, for ".css" alone
// and for a name that is not UTF-8.
std::optional<std::string> theme_name_of(const std::string& file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(file_name).substr(dot + 1) != "css") return std::nullopt;
  if (!common::is_valid_utf8(file_name)) return std::nullopt;
  return file_name.substr(0, dot);
}

std::string theme_errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

std::string default_theme_text(std::string_view builtin_stylesheet) {
  std::string block = ":root {\n}";
  const std::size_t root = builtin_stylesheet.find(":root");
  if (root != std::string_view::npos) {
    const std::size_t close = builtin_stylesheet.find('}', root);
    if (close != std::string_view::npos)
      block = std::string(builtin_stylesheet.substr(root, close - root + 1));
  }
  return fmt::format("{}\n/*\n{}\n*/\n", kIntro, block);
}

std::expected<std::vector<std::string>, ThemeError> list_css_themes(
    const fs::path& css_dir, std::string_view builtin_stylesheet) {
  if (auto made = syncsafe::create_dir_all_retrying(css_dir); !made)
    return std::unexpected(io_error(fmt::format("css dir: {}", made.error().display())));
  // Only where nothing at all is there: writing through a link would reach
  // outside the folder, and opening a FIFO for writing would never return.
  // Whole or not at all: a seed a full disk cut short would stand, since
  // the name is never seeded again.
  const fs::path seed = css_dir / "default.css";
  std::error_code ec;
  if (fs::symlink_status(seed, ec).type() == fs::file_type::not_found) {
    (void)syncsafe::write_atomic(seed, syncsafe::as_bytes(default_theme_text(builtin_stylesheet)));
  }
  std::vector<std::string> names;
  fs::directory_iterator it(css_dir, ec);
  if (ec) return std::unexpected(io_error(fmt::format("css dir: {}", ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto name = theme_name_of(it->path().filename().string())) names.push_back(*name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<std::string, ThemeError> read_css_theme(const fs::path& css_dir,
                                                      std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(
        config_error(fmt::format("invalid theme name {}", common::echoed_text(name))));
  const fs::path file = css_dir / fmt::format("{}.css", name);
  // Non-blocking, so a FIFO planted under a theme's name cannot hang the
  // read; it is refused below as not a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT)
      return std::unexpected(config_error(fmt::format("theme {} not found", name)));
    if (code == ELOOP)
      return std::unexpected(io_error("read theme: a theme must be a regular file, not a link"));
    return std::unexpected(io_error(fmt::format("read theme: {}", theme_errno_text(code))));
  }
  syncsafe::File handle(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(config_error(fmt::format("theme {} not found", name)));
  if (S_ISDIR(info.st_mode))
    return std::unexpected(io_error(fmt::format("read theme: {}", theme_errno_text(EISDIR))));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(io_error("read theme: a theme must be a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > kThemeSizeLimit)
    return std::unexpected(config_error(fmt::format("theme {} exceeds 512 KB", name)));
  // One byte more than the limit is asked for, so a file that grew since
  // the size was read is still refused.
  std::string text(kThemeSizeLimit + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(io_error(fmt::format("read theme: {}", theme_errno_text(errno))));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kThemeSizeLimit)
    return std::unexpected(config_error(fmt::format("theme {} exceeds 512 KB", name)));
  text.resize(have);
  if (!common::is_valid_utf8(text))
    return std::unexpected(io_error("read theme: stream did not contain valid UTF-8"));
  return text;
}

bool is_plain_theme_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tamsu::profile
