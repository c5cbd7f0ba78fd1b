/*
 * Defines C library calls under their own names, so that calls made by a watched thread pass
 * through here before they reach the real function. Each wrapper notes the call in a thread-local
 * list, finds the next definition of the same name once, and forwards the arguments and the
 * result. File and process calls are noted before they run, so failed ones are listed too, while
 * lock and condition waits are timed and noted afterwards only when they were long. SyscallWatch
 * creates the list and deletes it; on a thread without one the wrappers only forward.
 */
#include "syscall_watch.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace tamsu::app::testing {
namespace {

// Only the thread that made the watch is counted: the question is what
// that thread does, not what helpers it starts may do later.
thread_local std::vector<std::string>* t_seen = nullptr;

// Does nothing on an unwatched thread. A null path leaves just the name, as for "fork"; otherwise
// the two are joined by a space, as in "open /tmp/a".
void note(const char* what, const char* path) {
  if (t_seen == nullptr) return;
  std::vector<std::string>* seen = t_seen;
  t_seen = nullptr;  // the bookkeeping below must not count itself
  seen->push_back(path != nullptr ? std::string(what) + " " + path : std::string(what));
  t_seen = seen;
}

// A wait on a lock up to this long is a lock taken, not a wait.
constexpr std::int64_t kWaitNs = 10'000'000;

// The monotonic clock is used because a change of the system time must not lengthen or shorten a
// measured wait.
std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Runs `wait`; a watched thread that spent more than kWaitNs in it notes
// `what` with the time it took.
template <typename Wait>
int timed(const char* what, Wait wait) {
  // Unwatched threads skip both clock reads and pay only for this test.
  if (t_seen == nullptr) return wait();
  const std::int64_t start = now_ns();
  const int result = wait();
  const std::int64_t spent = now_ns() - start;
  // The comparison is strict and the division drops the rest: 25,400,000 ns is noted as "25 ms",
  // while exactly 10,000,000 ns is not noted. The wait's own result is returned either way.
  if (spent > kWaitNs) note(what, (std::to_string(spent / 1'000'000) + " ms").c_str());
  return result;
}

// Writes to the standard streams are the test's own output, not file work.
void note_fd(const char* what, int fd) {
  // The watch is tested before the text is built, so unwatched writes do not pay for a string.
  if (t_seen != nullptr && fd > 2) note(what, ("fd " + std::to_string(fd)).c_str());
}

// RTLD_NEXT searches the libraries after this program, so it finds the definition that the wrapper
// stands in front of. Calling the function by its plain name would lead back into the wrapper. Fn
// has to match the real signature, since the cast is not checked.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Callers pass a mode only when a file may be created, and reading an argument that was not passed
// is undefined. O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared: a plain
// O_DIRECTORY open must not count as having a mode.
mode_t mode_of(int flags, va_list args) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    return static_cast<mode_t>(va_arg(args, unsigned int));
  }
  return 0;
}

}  // namespace

// The list belongs to the thread and not to the object, so a thread holds one watch at a time and
// destroys it itself. The allocation here happens before the pointer is set and is not watched.
SyscallWatch::SyscallWatch() { t_seen = new std::vector<std::string>(); }

SyscallWatch::~SyscallWatch() {
  delete t_seen;
  t_seen = nullptr;
}

// Returns the live list, which grows with later calls and is valid until the watch is destroyed.
// Asked from a thread without a watch, it gives an empty list.
const std::vector<std::string>& SyscallWatch::seen() const {
  static const std::vector<std::string> kNone;
  return t_seen != nullptr ? *t_seen : kNone;
}

}  // namespace tamsu::app::testing

using tamsu::app::testing::mode_of;
using tamsu::app::testing::next;
using tamsu::app::testing::note;
using tamsu::app::testing::note_fd;
using tamsu::app::testing::timed;

extern "C" {

// Variable arguments cannot be passed on as they are, so the mode is read out first and handed
// over as a plain argument, 0 when the flags call for none.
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

// The path is noted as the caller gave it; a relative one does not show which directory `dir`
// stands for.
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

// Needs a wrapper of its own, because the C library opens the file internally without coming
// through the `open` defined above.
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

// Noted before the call, so it happens once, in the parent. After the call the line would run in
// the child as well.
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

// `file` may be a bare name that is looked up in PATH; the note holds that name, not the program
// found.
int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  note("spawn", file);
  static const auto real =
      next<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const[], char* const[])>("posix_spawnp");
  return real(pid, file, actions, attributes, argv, envp);
}

// ---- stats, renames, unlinks -------------------------------------------------

int stat(const char* path, struct stat* buf) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(const char*, struct stat*)>("stat");
  return real(path, buf);
}

int stat64(const char* path, struct stat64* buf) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(const char*, struct stat64*)>("stat64");
  return real(path, buf);
}

int lstat(const char* path, struct stat* buf) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, buf);
}

int lstat64(const char* path, struct stat64* buf) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  return real(path, buf);
}

int fstatat(int dir, const char* path, struct stat* buf, int flags) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dir, path, buf, flags);
}

int fstatat64(int dir, const char* path, struct stat64* buf, int flags) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return real(dir, path, buf, flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* buf) noexcept {
  note("stat", path);
  static const auto real =
      next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  return real(dir, path, flags, mask, buf);
}

// Listed as "stat", since it also asks about a path without opening it.
int access(const char* path, int mode) noexcept {
  note("stat", path);
  static const auto real = next<int (*)(const char*, int)>("access");
  return real(path, mode);
}

// Only the old name is noted; the target does not appear in the list.
int rename(const char* from, const char* to) noexcept {
  note("rename", from);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  note("rename", from);
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
  note("rename", from);
  static const auto real =
      next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
  note("unlink", path);
  static const auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

// Removing a directory through the flags is listed as "unlink" too.
int unlinkat(int dir, const char* path, int flags) noexcept {
  note("unlink", path);
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return real(dir, path, flags);
}

// ---- writes and syncs ---------------------------------------------------------

ssize_t write(int fd, const void* data, size_t size) {
  note_fd("write", fd);
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, data, size);
}

// Shares the word "write" with the plain call; neither size nor offset is noted.
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  note_fd("write", fd);
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  note_fd("write", fd);
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return real(fd, data, size, at);
}

int fsync(int fd) {
  note_fd("fsync", fd);
  static const auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

// Listed as "fsync", so a test looks for one word for both kinds of sync.
int fdatasync(int fd) {
  note_fd("fsync", fd);
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

// ---- waits --------------------------------------------------------------------
// A lock that is free is taken at once and costs the watch nothing; only a
// wait is timed.

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  static const auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  static const auto try_lock = next<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  // On a watched thread the lock is tried first. Any failure goes on to the real call, whose
  // result is returned, so error codes come from there and not from the attempt. An unwatched
  // thread goes straight to the real call.
  if (tamsu::app::testing::t_seen == nullptr || try_lock(mutex) != 0)
    return timed("lock wait", [&] { return real(mutex); });
  // The attempt above already took the mutex, so locking again here would be a second lock.
  return 0;
}

// There is no attempt first, unlike for the mutex: a watched call is always timed, and a free lock
// stays under the limit.
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  static const auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  return timed("lock wait", [&] { return real(lock); });
}

int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  static const auto real = next<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  return timed("lock wait", [&] { return real(lock); });
}

// The time covers the sleep and taking the mutex back before the return, so a long fight for the
// mutex also counts as "wait".
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  static const auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
  return timed("wait", [&] { return real(cond, mutex); });
}

// A wait that ends by its deadline counts like one that was woken, and the timeout code reaches
// the caller unchanged.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* until) {
  static const auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
      "pthread_cond_timedwait");
  return timed("wait", [&] { return real(cond, mutex, until); });
}

// The deadline is measured on the caller's `clock`, while the time spent is still taken from the
// monotonic clock.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until) {
  static const auto real =
      next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
          "pthread_cond_clockwait");
  return timed("wait", [&] { return real(cond, mutex, clock, until); });
}

}  // extern "C"
