#include "syscall_watch.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace tamsu::app::testing {
namespace {

// Only the thread that made the watch is counted: the question is what
// that thread does, not what helpers it starts may do later.
thread_local std::vector<std::string>* t_seen = nullptr;

void note(const char* what, const char* path) {
  if (t_seen == nullptr) return;
  std::vector<std::string>* seen = t_seen;
  t_seen = nullptr;  // the bookkeeping below must not count itself
  seen->push_back(path != nullptr ? std::string(what) + " " + path : std::string(what));
  t_seen = seen;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(args, unsigned int));
  }
  return 0;
}

}  // namespace

SyscallWatch::SyscallWatch() { t_seen = new std::vector<std::string>(); }

SyscallWatch::~SyscallWatch() {
  delete t_seen;
  t_seen = nullptr;
}

const std::vector<std::string>& SyscallWatch::seen() const {
  static const std::vector<std::string> kNone;
  return t_seen != nullptr ? *t_seen : kNone;
}

}  // namespace tamsu::app::testing

using tamsu::app::testing::mode_of;
using tamsu::app::testing::next;
using tamsu::app::testing::note;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note("open", path);
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note("open", path);
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note("open", path);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  note("open", path);
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
  note("open", path);
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  note("open", path);
  static const auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  return real(path, how);
}

DIR* opendir(const char* path) {
  note("opendir", path);
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  return real(path);
}

pid_t fork() noexcept {
  note("fork", nullptr);
  static const auto real = next<pid_t (*)()>("fork");
  return real();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  note("spawn", path);
  static const auto real =
      next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const[], char* const[])>("posix_spawn");
  return real(pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  note("spawn", file);
  static const auto real =
      next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const[], char* const[])>("posix_spawnp");
  return real(pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
