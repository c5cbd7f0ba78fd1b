// The process's cache of parsed profile files (`tags.json`, `contacts.json`,
// `prompts.json`): each path's parsed record with the stamp (device, inode,
// size, modification time) it was read under. A load whose stamp and record
// type match is served from memory with one metadata call; anything else
// reads the file again, outside the lock. Every writer of such a file
// replaces it by a rename and then drops its entry. A load that read the
// old file before a rewrite may still store it after the drop, under the
// old file's stamp. A rename does not always give the path a new inode: the
// replacement often takes the one the version before the last freed, and
// two rewrites within one tick of the file system's clock at the same size
// then repeat the old stamp. So a record is stored only when its file's
// time lay 100 ms (3 s for a time of whole seconds) behind the cache's
// clock as the stamp was taken (`common::file_time_settled`); a file
// younger than that is read at every load.
//
//   auto tags = cached_load<records::TagsFile>(dir / "tags.json", read_tags_file);
//   ... write tags.json ...
//   invalidate_cached_file(dir / "tags.json");
//
// Callers always get their own copy; the cached record is never changed.
// Paths are one entry when they are equal component by component ("p//a"
// and "p/./a" are "p/a").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/settled_file.hpp"

namespace tamsu::library {

// Which file a path names and how it was last written: its device and
// inode, size and modification time, or none when they cannot be read. Two
// stamps are equal when both are none or all four match.
struct FileStamp {
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const Time&) const = default;
  };
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    Time time;
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> file;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);
// The same for a name in an open folder (a path walk of one part).
FileStamp file_stamp_at(int dir_fd, const char* name);
// The same from a status already taken (an open file's fstat).
FileStamp file_stamp_of(const struct stat& info);

// Whether a stamp taken at `looked_at_ns` (`common::settle_clock_ns`)
// tells its file's content from any later one's: none, or a time settled
// by then.
bool file_stamp_settled(const FileStamp& stamp, std::int64_t looked_at_ns);

// The text two equal paths share.
std::string path_key(const std::filesystem::path& path);

class FileCache {
 public:
  explicit FileCache(const common::Clock& clock = common::real_clock()) : clock_(clock) {}

  // The record of type T for the path: cached when the stamp taken first
  // and the type match, else `read(path)` (a std::expected of T), whose
  // error comes back with nothing stored.
  template <class T, class Read>
  auto load(const std::filesystem::path& path, Read&& read) -> decltype(read(path)) {
    const std::string key = path_key(path);
    const std::int64_t looked_at_ns = common::settle_clock_ns(clock_);
    const FileStamp stamp = file_stamp(path);
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found != entries_.end() && found->second.stamp == stamp &&
          found->second.type == std::type_index(typeid(T))) {
        return *static_cast<const T*>(found->second.value.get());
      }
    }
    auto fresh = read(path);
    if (!fresh) return fresh;
    const bool keep = file_stamp_settled(stamp, looked_at_ns);
    auto shared = keep ? std::make_shared<const T>(*fresh) : nullptr;
    std::lock_guard lock(mutex_);
    reads_ += 1;
    if (!keep) return fresh;
    entries_.insert_or_assign(key, Entry{stamp, std::type_index(typeid(T)), std::move(shared)});
    return fresh;
  }

  void invalidate(const std::filesystem::path& path);
  // Files read since the cache was made, stored or not (tests count misses).
  std::uint64_t reads() const;

 private:
  const common::Clock& clock_;
  struct Entry {
    FileStamp stamp;
    std::type_index type;
    std::shared_ptr<const void> value;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t reads_ = 0;
};

// The process's cache, made on first use and kept to the end.
FileCache& file_cache();

template <class T, class Read>
auto cached_load(const std::filesystem::path& path, Read&& read) -> decltype(read(path)) {
  return file_cache().load<T>(path, std::forward<Read>(read));
}
void invalidate_cached_file(const std::filesystem::path& path);

}  // namespace tamsu::library
