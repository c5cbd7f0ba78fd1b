#include "tamsu/library/file_cache.hpp"

#include <sys/stat.h>

#include "tamsu/common/settled_file.hpp"

namespace tamsu::library {

namespace fs = std::filesystem;

FileStamp file_stamp_of(const struct stat& info) {
  if (info.st_mtim.tv_nsec < 0 || info.st_mtim.tv_nsec >= 1'000'000'000) return {};
  return FileStamp{FileStamp::Identity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      FileStamp::Time{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                      static_cast<std::uint32_t>(info.st_mtim.tv_nsec)}}};
}

FileStamp file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return file_stamp_of(info);
}

FileStamp file_stamp_at(int dir_fd, const char* name) {
  struct stat info {};
  if (::fstatat(dir_fd, name, &info, 0) != 0) return {};
  return file_stamp_of(info);
}

std::string path_key(const fs::path& path) {
  // A path with no repeated separator, no "." part and no trailing
  // separator is its own key (the search asks this for every session).
  const std::string_view text = path.native();
  const bool own_key = text.find("//") == std::string_view::npos &&
                       text.find("/./") == std::string_view::npos && !text.starts_with("./") &&
                       text != "." && !text.ends_with("/.") &&
                       (text.size() <= 1 || !text.ends_with('/'));
  if (own_key) return std::string(text);
  // Path iteration already folds repeated separators; "." parts and the
  // empty part of a trailing separator name nothing either.
  fs::path key;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    key /= part;
  }
  return key.native();
}

bool file_stamp_settled(const FileStamp& stamp, std::int64_t looked_at_ns) {
  if (!stamp.file) return true;
  const FileStamp::Time& time = stamp.file->time;
  return common::file_time_settled(time.seconds * 1'000'000'000 + time.nanoseconds, looked_at_ns);
}

void FileCache::invalidate(const fs::path& path) {
  const std::string key = path_key(path);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::uint64_t FileCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

FileCache& file_cache() {
  static FileCache* cache = new FileCache();
  return *cache;
}

void invalidate_cached_file(const fs::path& path) { file_cache().invalidate(path); }

}  // namespace tamsu::library
