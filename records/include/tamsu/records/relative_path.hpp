// Paths that session records store relative to their session folder. The
// text comes from files that other devices and programs write, so joining it
// must never reach outside the folder: a climbing, absolute or symlinked
// path is refused rather than quietly rewritten into something else.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamsu::records {

struct RelativePathError {
  std::string message;
  std::string to_string() const { return message; }
  bool operator==(const RelativePathError&) const = default;
};

// The base joined with the stored text, split at "/" and "\" alike; empty and
// "." pieces are skipped and bytes that are not UTF-8 become U+FFFD
// (common::utf8_lossy). Refused:
// an absolute text, a ".." piece, and a piece that is a symbolic link on disk
// below the base (pieces that do not exist yet are fine). An empty text gives
// the base itself.
[[nodiscard]] std::expected<std::filesystem::path, RelativePathError> join_relative_path(
    const std::filesystem::path& base, std::string_view relative);

// A relative path that a phone may name: "/"-separated components of 1 to
// 64 bytes, each an ASCII letter or digit followed by letters, digits, "-",
// "." or "_". So no ".", "..", empty component, absolute path, backslash,
// space or non-ASCII byte ever passes.
bool is_safe_relative_path(std::string_view text);

// "chunks/0001" under the session folder: the index zero-padded to four
// digits, longer numbers as they are.
std::filesystem::path chunk_dir_path(const std::filesystem::path& session_dir, std::uint32_t index);

}  // namespace tamsu::records
