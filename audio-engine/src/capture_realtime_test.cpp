// What PipeWire's real-time thread does during a recording: a process
// callback may not allocate, take a lock or call the system. The data
// thread gets a seccomp filter that traps every system call it makes (the
// trap's handler counts it and then carries it out), and this program puts
// its own malloc and lock functions in front of the C library's; what
// happens while a capture callback runs is counted, over ten seconds of
// plain and of sealed recording with a chunk switch in their middle, and
// over a single-shot capture, on the private server. It also reads every
// thread's name while capture runs.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "capture_tracks.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__) || !defined(__x86_64__)
#define TAMSU_COUNTS_CALLS 0
#else
#define TAMSU_COUNTS_CALLS 1
#endif

namespace {

thread_local bool t_in_callback = false;
thread_local bool t_filtered = false;
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_locks{0};
std::atomic<std::uint64_t> g_system_calls{0};
std::atomic<std::uint64_t> g_callbacks{0};
std::atomic<std::uint64_t> g_filtered_threads{0};
// The first system calls made inside a callback, by number, for the report.
std::array<std::atomic<long>, 8> g_seen_calls{};

void count(std::atomic<std::uint64_t>& counter) {
  if (t_in_callback) counter.fetch_add(1, std::memory_order_relaxed);
}

void install_data_thread_filter();

void in_callback(bool entering) {
  if (entering && !t_filtered) {
    // The first callback on a thread puts it under the filter; what the
    // set-up itself calls is not counted.
    t_filtered = true;
    install_data_thread_filter();
  }
  t_in_callback = entering;
  if (entering) g_callbacks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if TAMSU_COUNTS_CALLS
// The one system call instruction the filter lets through: the trap's
// handler carries a trapped call out with it.
extern "C" long tamsu_rt_syscall(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
extern "C" char tamsu_rt_syscall_return[];
asm(R"(
  .text
  .globl tamsu_rt_syscall
  .type tamsu_rt_syscall, @function
tamsu_rt_syscall:
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rsi
  mov %rcx, %rdx
  mov %r8, %r10
  mov %r9, %r8
  mov 8(%rsp), %r9
  syscall
  .globl tamsu_rt_syscall_return
tamsu_rt_syscall_return:
  ret
  .size tamsu_rt_syscall, . - tamsu_rt_syscall
)");

namespace {

void on_trapped_call(int /*signal*/, siginfo_t* info, void* context) {
  auto* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const long nr = info->si_syscall;
  if (t_in_callback) {
    const std::uint64_t n = g_system_calls.fetch_add(1, std::memory_order_relaxed);
    if (n < g_seen_calls.size()) g_seen_calls[n].store(nr, std::memory_order_relaxed);
    // A futex call is a lock's wait or wake.
    if (nr == SYS_futex) g_locks.fetch_add(1, std::memory_order_relaxed);
  }
  registers[REG_RAX] =
      tamsu_rt_syscall(nr, registers[REG_RDI], registers[REG_RSI], registers[REG_RDX],
                       registers[REG_R10], registers[REG_R8], registers[REG_R9]);
}

void install_data_thread_filter() {
  static std::once_flag handler;
  std::call_once(handler, [] {
    struct sigaction action {};
    action.sa_sigaction = on_trapped_call;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSYS, &action, nullptr);
  });
  const auto allowed = reinterpret_cast<std::uint64_t>(tamsu_rt_syscall_return);
  const auto low = static_cast<std::uint32_t>(allowed);
  const auto high = static_cast<std::uint32_t>(allowed >> 32);
  // Every call traps but the handler's own and the signal's return.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return;
  g_filtered_threads.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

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

// Every lock a callback could take, counted and passed on. The C library's
// own calls to them do not come through here, so looking them up cannot
// come back.
#define TAMSU_COUNTED_LOCK(name, Type)                                          \
  int name(Type* lock) {                                                        \
    count(g_locks);                                                             \
    using Real = int (*)(Type*);                                                \
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, #name)); \
    return real(lock);                                                          \
  }
TAMSU_COUNTED_LOCK(pthread_mutex_lock, pthread_mutex_t)
TAMSU_COUNTED_LOCK(pthread_mutex_trylock, pthread_mutex_t)
TAMSU_COUNTED_LOCK(pthread_rwlock_rdlock, pthread_rwlock_t)
TAMSU_COUNTED_LOCK(pthread_rwlock_wrlock, pthread_rwlock_t)
TAMSU_COUNTED_LOCK(pthread_rwlock_tryrdlock, pthread_rwlock_t)
TAMSU_COUNTED_LOCK(pthread_rwlock_trywrlock, pthread_rwlock_t)
TAMSU_COUNTED_LOCK(pthread_spin_lock, pthread_spinlock_t)
TAMSU_COUNTED_LOCK(pthread_spin_trylock, pthread_spinlock_t)
TAMSU_COUNTED_LOCK(sem_wait, sem_t)
TAMSU_COUNTED_LOCK(sem_trywait, sem_t)
#undef TAMSU_COUNTED_LOCK

int pthread_cond_wait(pthread_cond_t* condition, pthread_mutex_t* mutex) {
  count(g_locks);
  using Real = int (*)(pthread_cond_t*, pthread_mutex_t*);
  static const Real real =
      reinterpret_cast<Real>(::dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
  return real(condition, mutex);
}
}
#else
namespace {
void install_data_thread_filter() {}
}  // namespace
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

void reset_counts() {
  g_allocations = 0;
  g_locks = 0;
  g_system_calls = 0;
  g_callbacks = 0;
  for (auto& seen : g_seen_calls) seen = 0;
}

// The filter and the wrappers see what a callback would do wrong: run as
// if it were one, on a thread of its own that the filter then holds.
void expect_counting_sees_it() {
  reset_counts();
  std::thread probe([] {
    in_callback(true);
    auto* held = new std::vector<int>(64);
    std::mutex mutex;
    mutex.lock();
    mutex.unlock();
    (void)mutex.try_lock();
    mutex.unlock();
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_rdlock(&rwlock);
    pthread_rwlock_unlock(&rwlock);
    const char byte = 0;
    const int null = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY));
    (void)::syscall(SYS_write, null, &byte, 1);
    (void)::syscall(SYS_close, null);
    in_callback(false);
    delete held;
  });
  probe.join();
  EXPECT_EQ(g_filtered_threads.load(), 1U) << "the seccomp filter was not installed";
  // A fresh thread's first allocation may map memory too.
  EXPECT_GE(g_allocations.load(), 1U);
  EXPECT_GE(g_locks.load(), 3U);
  EXPECT_GE(g_system_calls.load(), 3U);
  g_filtered_threads = 0;
}

// What the callbacks did while counting, with the calls' numbers when any.
void expect_nothing_counted(std::uint64_t allocations, std::uint64_t locks,
                            std::uint64_t system_calls) {
  std::vector<long> seen;
  for (const auto& call : g_seen_calls) {
    if (call.load() != 0) seen.push_back(call.load());
  }
  EXPECT_EQ(allocations, 0U);
  EXPECT_EQ(locks, 0U);
  EXPECT_EQ(system_calls, 0U) << "system calls by number: " << fmt::format("{}", seen);
  // Every data thread that ran a callback was under the filter.
  EXPECT_GE(g_filtered_threads.load(), 1U);
  g_filtered_threads = 0;
}

// Ten seconds of both tracks into chunk files under `folder`, chunk 2 from
// the fifth second.
void record_counting(tamsu::testing::PipeWireHarness& harness,
                     const std::filesystem::path& folder) {
  expect_counting_sees_it();
  tamsu::testing::TwoTones tones(harness, 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);
  std::filesystem::create_directories(folder / "2");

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
  reset_counts();
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(
      request_open_chunk(ready->commands, 2, folder / "2/mic.wav", folder / "2/system.wav"));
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
  expect_nothing_counted(allocations, locks, system_calls);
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

// The single-shot capture (the level calibration's) takes the same path:
// its callback only copies into the ring.
TEST_F(PipeWireTest, TheSingleShotCaptureCallbackNeitherAllocatesNorLocksNorCallsTheSystem) {
  if (!TAMSU_COUNTS_CALLS) GTEST_SKIP() << "the sanitizer owns malloc";
  expect_counting_sees_it();
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);
  auto buffer = std::make_shared<SampleBuffer>();
  detail::CaptureHooks hooks;
  hooks.in_callback = [](bool entering) {
    in_callback(entering);
    // Counted from the first callback on: the ones before the file opened
    // belong to the set-up, which does not run here.
  };
  reset_counts();
  auto captured = detail::run_capture_one(tamsu::testing::source_by_key("t_mic"), 4s,
                                          WavFrameWriter::Target(buffer), std::move(hooks));
  ASSERT_TRUE(captured) << captured.error().to_string();
  EXPECT_GT(g_callbacks.load(), 80U);
  expect_nothing_counted(g_allocations.load(), g_locks.load(), g_system_calls.load());
  std::lock_guard lock(buffer->mutex);
  EXPECT_NEAR(static_cast<double>(buffer->samples.size()), 64000.0, 3200.0);
}

}  // namespace
}  // namespace tamsu::audio
