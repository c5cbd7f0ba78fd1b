// What PipeWire's real-time thread does during a recording: a process
// callback may not allocate, take a lock or call the system. This program
// puts its own malloc, pthread_mutex_lock and system-call wrappers in front
// of the C library's and counts the calls made while a capture callback
// runs, over ten seconds of plain and of sealed recording on the private
// server. It also reads every thread's name while capture runs.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TAMSU_COUNTS_CALLS 0
#else
#define TAMSU_COUNTS_CALLS 1
#endif

namespace {

thread_local bool t_in_callback = false;
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_locks{0};
std::atomic<std::uint64_t> g_system_calls{0};
std::atomic<std::uint64_t> g_callbacks{0};

void in_callback(bool entering) {
  t_in_callback = entering;
  if (entering) g_callbacks.fetch_add(1, std::memory_order_relaxed);
}

void count(std::atomic<std::uint64_t>& counter) {
  if (t_in_callback) counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if TAMSU_COUNTS_CALLS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size) {
  count(g_allocations);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  count(g_allocations);
  return __libc_calloc(n, size);
}
void* realloc(void* old, size_t size) {
  count(g_allocations);
  return __libc_realloc(old, size);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) {
  count(g_locks);
  // The C library's own calls to it do not come through here, so looking
  // it up cannot come back.
  using Lock = int (*)(pthread_mutex_t*);
  static const Lock real = reinterpret_cast<Lock>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real(mutex);
}
ssize_t write(int fd, const void* data, size_t size) {
  count(g_system_calls);
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}
ssize_t read(int fd, void* data, size_t size) {
  count(g_system_calls);
  return static_cast<ssize_t>(::syscall(SYS_read, fd, data, size));
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  count(g_system_calls);
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, size, at));
}
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  count(g_system_calls);
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, size, at));
}
int fsync(int fd) {
  count(g_system_calls);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
int fdatasync(int fd) {
  count(g_system_calls);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
}
#endif

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_id;

// Every thread's name but the main thread's, which is the program's.
std::vector<std::string> thread_names(std::string& main_name) {
  std::vector<std::string> names;
  const std::string self = std::to_string(::getpid());
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (tid == self) {
      main_name = name;
    } else {
      names.push_back(name);
    }
  }
  ::closedir(tasks);
  return names;
}

// The wrappers see what a callback would do wrong.
void expect_wrappers_count() {
  g_allocations = 0;
  g_locks = 0;
  g_system_calls = 0;
  in_callback(true);
  auto* held = new std::vector<int>(64);
  std::mutex mutex;
  mutex.lock();
  mutex.unlock();
  const char byte = 0;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)::write(null, &byte, 1);
  in_callback(false);
  ::close(null);
  delete held;
  EXPECT_GE(g_allocations.load(), 2U);
  EXPECT_EQ(g_locks.load(), 1U);
  EXPECT_EQ(g_system_calls.load(), 1U);
}

// Ten seconds of both tracks into chunk files under `folder`.
void record_counting(tamsu::testing::PipeWireHarness& harness,
                     const std::filesystem::path& folder) {
  expect_wrappers_count();
  tamsu::testing::TwoTones tones(harness, 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);

  auto [ready_tx, ready_rx] = runtime::unbounded_channel<CaptureReady>();
  detail::CaptureHooks hooks;
  hooks.in_callback = in_callback;
  std::expected<void, AudioError> result;
  std::thread capture([&, ready = std::move(ready_tx)]() mutable {
    result = detail::run_capture(CaptureParams{.ready = std::move(ready),
                                               .events = std::nullopt,
                                               .mic_counters = std::make_shared<TrackCounters>(),
                                               .system_counters = std::make_shared<TrackCounters>(),
                                               .mic_source_id = source_id("t_mic"),
                                               .system_source_id = source_id("t_out.monitor")},
                                 std::move(hooks));
  });
  auto ready = ready_rx.recv_timeout(10s);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(request_open_chunk(ready->commands, 1, folder / "mic.wav", folder / "system.wav"));
  g_allocations = 0;
  g_locks = 0;
  g_system_calls = 0;
  g_callbacks = 0;
  std::this_thread::sleep_for(5s);
  std::string main_name;
  const auto names = thread_names(main_name);
  std::this_thread::sleep_for(5s);
  const std::uint64_t callbacks = g_callbacks.load();
  const std::uint64_t allocations = g_allocations.load();
  const std::uint64_t locks = g_locks.load();
  const std::uint64_t system_calls = g_system_calls.load();
  ASSERT_TRUE(request_close_chunk(ready->commands));
  ASSERT_TRUE(send_capture_command(ready->commands, {CaptureCommand::Stop{}}));
  capture.join();
  ASSERT_TRUE(result) << result.error().to_string();

  // Two streams, one buffer per quantum (at most 42.7 ms here) each, for
  // ten seconds.
  EXPECT_GT(callbacks, 400U);
  EXPECT_EQ(allocations, 0U);
  EXPECT_EQ(locks, 0U);
  EXPECT_EQ(system_calls, 0U);
  // Every thread has a name of its own.
  for (const char* expected : {"capture", "capture-writer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  for (const std::string& name : names) EXPECT_NE(name, main_name);
}

TEST_F(PipeWireTest, TheProcessCallbackNeitherAllocatesNorLocksNorCallsTheSystem) {
  if (!TAMSU_COUNTS_CALLS) GTEST_SKIP() << "the sanitizer owns malloc";
  tamsu::testing::TempDir dir("tamsu-capture-rt");
  record_counting(harness(), dir.path());
}

TEST_F(PipeWireTest, TheProcessCallbackOfASealedRecordingDoesNeitherEither) {
  if (!TAMSU_COUNTS_CALLS) GTEST_SKIP() << "the sanitizer owns malloc";
  sealfile::testing::SealedProfile sealed;
  const auto chunk = sealed.session("rt") / "chunks" / "0001";
  std::filesystem::create_directories(chunk);
  record_counting(harness(), chunk);
}

}  // namespace
}  // namespace tamsu::audio
