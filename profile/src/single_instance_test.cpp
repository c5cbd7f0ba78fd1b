#include "tamsu/profile/single_instance.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::profile {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child that takes the lock, reports the outcome ('y' or 'n') on a pipe,
// then runs `then` (which may never return).
template <typename Then>
pid_t child_taking_lock(const std::filesystem::path& profile, int report_fd, int start_fd,
                        Then then) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (start_fd >= 0) {
    char go = 0;
    if (::read(start_fd, &go, 1) != 1) ::_exit(3);
  }
  auto lock = acquire_instance_lock(profile);
  char result = lock ? 'y' : 'n';
  if (::write(report_fd, &result, 1) != 1) ::_exit(4);
  then();
  ::_exit(0);
}

char read_report(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '?';
}

TEST(InstanceLock, SecondTakerIsRefusedAndTheFileNamesTheHolder) {
  tamsu::testing::TempDir profile;
  auto first = acquire_instance_lock(profile.path());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(file_text(profile / "tamsu.lock"), std::to_string(::getpid()));

  // flock belongs to the open file, so a second open in this same process
  // is refused like another process would be.
  auto second = acquire_instance_lock(profile.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceLockError::Kind::Held);
  EXPECT_EQ(second.error().holder, static_cast<std::uint32_t>(::getpid()));

  *first = InstanceLock();
  EXPECT_TRUE(acquire_instance_lock(profile.path()));
}

TEST(InstanceLock, ALeftoverFileWithoutHolderNeverStopsAStart) {
  for (const char* left : {"-1", "4294967296", "", "abc", "99999999999999999999"}) {
    tamsu::testing::TempDir profile;
    std::ofstream(profile / "tamsu.lock") << left;
    auto lock = acquire_instance_lock(profile.path());
    ASSERT_TRUE(lock) << "\"" << left << "\": " << lock.error().text;
    EXPECT_EQ(file_text(profile / "tamsu.lock"), std::to_string(::getpid())) << left;
  }
}

TEST(InstanceLock, FreeAsSoonAsTheHolderDies) {
  tamsu::testing::TempDir profile;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t holder = child_taking_lock(profile.path(), report[1], -1, [] { ::pause(); });
  ASSERT_EQ(read_report(report[0]), 'y');
  ASSERT_FALSE(acquire_instance_lock(profile.path()));

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto after = acquire_instance_lock(profile.path());
  EXPECT_TRUE(after) << after.error().text;
  // The dead holder's id is replaced by ours.
  EXPECT_EQ(file_text(profile / "tamsu.lock"), std::to_string(::getpid()));
  ::close(report[0]);
  ::close(report[1]);
}

TEST(InstanceLock, ProgramsTheHolderStartsDoNotInheritIt) {
  tamsu::testing::TempDir profile;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t holder = child_taking_lock(profile.path(), report[1], -1, [] {
    // The holder becomes another program, as a started browser would be.
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
  });
  ASSERT_EQ(read_report(report[0]), 'y');
  // Give exec a moment to close the descriptor.
  bool taken = false;
  for (int i = 0; i < 200 && !taken; ++i) {
    taken = acquire_instance_lock(profile.path()).has_value();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(report[0]);
  ::close(report[1]);
}

TEST(InstanceLock, OfCopiesStartedTogetherExactlyOneRuns) {
  tamsu::testing::TempDir profile;
  int report[2];
  int start[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(start), 0);
  constexpr int kCopies = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kCopies; ++i) {
    children.push_back(child_taking_lock(profile.path(), report[1], start[0], [] { ::pause(); }));
  }
  const char go[kCopies] = {};
  ASSERT_EQ(::write(start[1], go, kCopies), kCopies);
  int winners = 0;
  for (int i = 0; i < kCopies; ++i) winners += read_report(report[0]) == 'y' ? 1 : 0;
  EXPECT_EQ(winners, 1);
  for (pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  for (int fd : {report[0], report[1], start[0], start[1]}) ::close(fd);
}

// Makes `folder` read-only for this process: without write permission for
// an ordinary user, as a read-only mount in a mount namespace of its own for
// root (whom permissions don't stop). False when neither can be done here.
bool make_read_only(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), 0555) == 0;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// A profile on a read-only folder still runs one copy: the lock is taken on
// what can be opened there, and a second taker is refused as the holder's.
TEST(InstanceLock, OnAReadOnlyFolderASecondTakerIsStillRefused) {
  struct Case {
    const char* what;
    bool lock_file_left;
  };
  for (const Case& c :
       {Case{"no lock file yet", false}, Case{"a lock file of an earlier run", true}}) {
    tamsu::testing::TempDir profile;
    if (c.lock_file_left) std::ofstream(profile / "tamsu.lock") << "4242";
    // In a child: the folder is made read-only there only.
    pid_t child = ::fork();
    if (child == 0) {
      if (!make_read_only(profile.path())) ::_exit(77);
      if (::access((profile / "probe").c_str(), F_OK) == 0 ||
          std::ofstream(profile / "probe").is_open()) {
        ::_exit(77);
      }
      auto first = acquire_instance_lock(profile.path());
      if (!first) ::_exit(1);
      auto second = acquire_instance_lock(profile.path());
      if (second) ::_exit(2);
      if (second.error().kind != InstanceLockError::Kind::Held) ::_exit(3);
      *first = InstanceLock();
      ::_exit(acquire_instance_lock(profile.path()) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no read-only folder can be made here";
    // 1: the first copy got no lock; 2: the second got one too; 3: refused
    // for another reason; 4: not free again once let go.
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    ::chmod(profile.path().c_str(), 0755);
  }
}

TEST(InstanceLock, MissingProfileIsUnavailableNotHeld) {
  tamsu::testing::TempDir root;
  auto lock = acquire_instance_lock(root / "no-such-profile");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, InstanceLockError::Kind::Unavailable);
  EXPECT_NE(lock.error().text.find("tamsu.lock"), std::string::npos);
}

TEST(LockFilePid, ParsesDigitsWithOptionalPlusAndTrimmedSpace) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"417", 417},       {" 417\n", 417}, {"+417", 417}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-417", {}},    {"abc", {}},   {"", {}},
      {"  ", {}},         {"4 17", {}},    {"++4", {}},   {"0x10", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_lock_file_pid(c.text), c.pid) << c.text;
}

TEST(PidRunsThisApp, ComparesProcessNamesAndRefusesThreads) {
  EXPECT_TRUE(pid_runs_this_app(static_cast<std::uint32_t>(::getpid())));

  // A copy of this program is this app; another program is not.
  pid_t copy = ::fork();
  if (copy == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(pid_runs_this_app(static_cast<std::uint32_t>(copy)));
  pid_t other = ::fork();
  if (other == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(1);
  }
  bool renamed = false;
  for (int i = 0; i < 200 && !renamed; ++i) {
    renamed = !pid_runs_this_app(static_cast<std::uint32_t>(other));
    if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(renamed);

  // A thread id of this very process names no process.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(pid_runs_this_app(static_cast<std::uint32_t>(tid.load())));
  done = true;
  worker.join();

  for (pid_t child : {copy, other}) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // A reaped child is gone.
  EXPECT_FALSE(pid_runs_this_app(static_cast<std::uint32_t>(copy)));
}

// The lock's channel: a later start on the same profile reaches the
// running copy's door, and only that one.
TEST(InstanceDoor, ALaterStartOnTheProfileAsksTheRunningCopyToShowItself) {
  tamsu::testing::TempDir profile("tamsu-door");
  tamsu::testing::TempDir other("tamsu-door");
  std::atomic<int> shown{0};
  auto door = InstanceDoor::open(profile.path(), [&] { ++shown; });
  ASSERT_TRUE(door) << door.error();

  // Another spelling of the same folder names the same door.
  EXPECT_EQ(instance_door_name(profile.path()),
            instance_door_name(profile.path() / "." / ".." / profile.path().filename()));
  EXPECT_NE(instance_door_name(profile.path()), instance_door_name(other.path()));
  EXPECT_TRUE(ask_running_copy_to_show(profile.path() / ".", std::chrono::seconds(2)));
  EXPECT_TRUE(ask_running_copy_to_show(profile.path(), std::chrono::seconds(2)));
  EXPECT_EQ(shown.load(), 2);
  EXPECT_FALSE(ask_running_copy_to_show(other.path(), std::chrono::seconds(2)));

  // One door a profile; a closed one frees the name at once.
  EXPECT_FALSE(InstanceDoor::open(profile.path(), [] {}));
  door->reset();
  EXPECT_FALSE(ask_running_copy_to_show(profile.path(), std::chrono::seconds(2)));
  auto again = InstanceDoor::open(profile.path(), [&] { ++shown; });
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(ask_running_copy_to_show(profile.path(), std::chrono::seconds(2)));
  EXPECT_EQ(shown.load(), 3);
}

// A caller that sends anything else, or nothing, shows nothing and does not
// keep the door from the next request.
TEST(InstanceDoor, OtherTalkShowsNothing) {
  tamsu::testing::TempDir profile("tamsu-door");
  std::atomic<int> shown{0};
  auto door = InstanceDoor::open(profile.path(), [&] { ++shown; });
  ASSERT_TRUE(door) << door.error();
  const std::string name = instance_door_name(profile.path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  for (std::string said : {"open sesame\n", "sho", ""}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    if (!said.empty()) {
      ASSERT_EQ(::send(fd, said.data(), said.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(said.size()));
    }
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // The door hangs up without an answer (a reset when it left bytes
    // unread).
    char answer[8];
    EXPECT_LE(::recv(fd, answer, sizeof(answer), 0), 0) << said;
    ::close(fd);
  }
  EXPECT_EQ(shown.load(), 0);
  EXPECT_TRUE(ask_running_copy_to_show(profile.path(), std::chrono::seconds(3)));
  EXPECT_EQ(shown.load(), 1);
}

}  // namespace
}  // namespace tamsu::profile
