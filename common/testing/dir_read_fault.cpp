/*
 * Defines readdir itself, so listings pass through here and one armed folder can be made to fail
 * with EIO. The armed state is global under g_mutex, so there is one fault at a time and a newer
 * one replaces it.
 */
#include "tamsu/testing/dir_read_fault.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace {

struct Armed {
  std::string folder;
  std::size_t entries_left = 0;
  bool fired = false;
};

std::mutex g_mutex;
std::optional<Armed> g_armed;
bool g_fired = false;

std::string folder_of(DIR* listing) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(listing));
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // A result that fills the buffer may be cut short, so it counts as unknown; the empty string
  // matches no canonical path.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

using ReadDir = struct dirent* (*)(DIR*);

ReadDir real_readdir() {
  // RTLD_NEXT finds the definition after this one; calling readdir by name would recurse.
  static const ReadDir real = reinterpret_cast<ReadDir>(::dlsym(RTLD_NEXT, "readdir"));
  return real;
}

}  // namespace

extern "C" struct dirent* readdir(DIR* listing) {
  {
    std::lock_guard lock(g_mutex);
    if (g_armed && folder_of(listing) == g_armed->folder) {
      // With entries at 2, two names are listed and the next read fails; with 0 the very first
      // read does, even before the dot entries.
      if (g_armed->entries_left == 0) {
        g_armed.reset();
        g_fired = true;
        errno = EIO;
        return nullptr;
      }
      struct dirent* entry = real_readdir()(listing);
      if (entry != nullptr && std::strcmp(entry->d_name, ".") != 0 &&
          std::strcmp(entry->d_name, "..") != 0)
        --g_armed->entries_left;
      return entry;
    }
  }
  return real_readdir()(listing);
}

namespace tamsu::testing {

DirReadFault::DirReadFault(const std::filesystem::path& folder, std::size_t entries) {
  std::lock_guard lock(g_mutex);
  // Resolving links here gives the same form of path that /proc reports for the open folder.
  g_armed = Armed{std::filesystem::canonical(folder).string(), entries};
  g_fired = false;
}

DirReadFault::~DirReadFault() {
  std::lock_guard lock(g_mutex);
  g_armed.reset();
}

bool DirReadFault::fired() const {
  std::lock_guard lock(g_mutex);
  return g_fired;
}

}  // namespace tamsu::testing
