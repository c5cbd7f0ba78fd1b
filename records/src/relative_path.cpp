#include "tamsu/records/relative_path.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace tamsu::records {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

namespace {

RelativePathError refused(std::string_view why, std::string_view text) {
  return RelativePathError{fmt::format("relative path {}: {}", why, text)};
}

}  // namespace

std::expected<std::filesystem::path, RelativePathError> join_relative_path(
    const std::filesystem::path& base, std::string_view relative) {
  const std::string text = utf8_lossy(relative);
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
    return std::unexpected(refused("is absolute", text));
  }
  std::string result = base.string();
  bool check_links = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::unexpected(refused("climbs out of its folder", text));
    if (!result.empty() && result.back() != '/') result += '/';
    result += piece;
    if (!check_links) continue;
    struct stat info {};
    if (::lstat(result.c_str(), &info) != 0) {
      // Nothing below a missing component can exist either.
      check_links = false;
      continue;
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(refused("passes through a symbolic link", text));
  }
  return std::filesystem::path(result);
}

std::filesystem::path chunk_dir_path(const std::filesystem::path& session_dir, std::uint32_t index) {
  return session_dir / "chunks" / fmt::format("{:04}", index);
}

}  // namespace tamsu::records
