// A file's modification time in nanoseconds, for tests that check whether a
// file was rewritten; 0 when it cannot be read. And a replacement that
// repeats a file's identity, for tests of the caches keyed on it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace tamsu::testing {

inline std::int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// Replaces `path` (`replace(second)`, two texts of one size in turn) until
// the second stands on `first`'s freed inode, as an atomic replace leaves
// it on ext4 nearly always, then gives it `first`'s times back, as a clock
// that stamped both writes within one tick would. False when no freed
// inode came back (or the size differs).
inline bool replaced_onto_the_same_inode(const std::filesystem::path& path,
                                         const struct stat& first,
                                         const std::function<void(bool second)>& replace) {
  for (int i = 0; i < 16; ++i) {
    replace(i % 2 == 1);
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return false;
    if (i % 2 == 1 && now.st_ino == first.st_ino) {
      if (now.st_size != first.st_size) return false;
      const struct timespec times[2] = {first.st_atim, first.st_mtim};
      return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }
  }
  return false;
}

}  // namespace tamsu::testing
