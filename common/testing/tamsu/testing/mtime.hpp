// A file's modification time in nanoseconds, for tests that check whether a
// file was rewritten; 0 when it cannot be read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace tamsu::testing {

inline std::int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

}  // namespace tamsu::testing
