/*
 * Turns relative path text into paths below a folder, at two levels of strictness.
 * join_relative_path tolerates both separators, empty pieces and "." but refuses climbing out, and
 * it asks the disk about links as it goes. is_safe_relative_path looks at the text alone and
 * accepts a much narrower form.
 */
#include "tamsu/records/relative_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::records {
namespace {

RelativePathError refused(std::string_view why, std::string_view text) {
  return RelativePathError{fmt::format("relative path {}: {}", why, text)};
}

}  // namespace

std::expected<std::filesystem::path, RelativePathError> join_relative_path(
    const std::filesystem::path& base, std::string_view relative) {
  // Bytes that are not valid UTF-8 are replaced first, so the checks, the disk lookups and the
  // result all see the same text.
  const std::string text = common::utf8_lossy(relative);
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) {
    return std::unexpected(refused("is absolute", text));
  }
  std::string result = base.string();
  bool check_links = true;
  std::size_t start = 0;
  // The bound includes text.size() so that "a/" ends on one last empty piece, which is skipped;
  // the last piece moves start past the size.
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
    // lstat reports on the link itself, where stat would follow it and this test could never be
    // true.
    if (S_ISLNK(info.st_mode))
      return std::unexpected(refused("passes through a symbolic link", text));
  }
  return std::filesystem::path(result);
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty()) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    // Requiring a letter or digit first refuses ".", "..", ".a" and "-a" in one test.
    if (piece.empty() || piece.size() > 64 || !alnum(piece.front())) return false;
    for (const char c : piece.substr(1)) {
      if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
    }
    // After a trailing slash, end is still short of the size, so "a/" goes round again and fails
    // on its empty piece.
    if (end == text.size()) return true;
    start = end + 1;
  }
}

std::filesystem::path chunk_dir_path(const std::filesystem::path& session_dir,
                                     std::uint32_t index) {
  // Four digits is a minimum width: 1 gives "0001", 12345 stays "12345".
  return session_dir / "chunks" / fmt::format("{:04}", index);
}

}  // namespace tamsu::records
