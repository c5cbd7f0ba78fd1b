#include "tamsu/system_sleep/inhibit.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::system_sleep {
namespace {

// A fake `systemd-inhibit` first on PATH: it writes its arguments, one per
// line, and the pid of the `cat` it then runs (as its own child, like the
// real one) to files, and waits for `cat` to end.
class FakeInhibit {
 public:
  explicit FakeInhibit(bool install = true) {
    std::filesystem::create_directories(dir_.path() / "bin");
    if (install) {
      const auto script = dir_.path() / "bin" / "systemd-inhibit";
      std::ofstream(script) << "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                            << (dir_.path() / "args").string()
                            << "\"\n"
                               "cat &\n"
                               "echo $! > \""
                            << (dir_.path() / "cat.pid").string()
                            << "\"\n"
                               "wait\n";
      ::chmod(script.c_str(), 0755);
    }
    const char* old = ::getenv("PATH");
    old_path_ = old != nullptr ? old : "";
    // Without the fake, the search path holds only an empty folder, so the
    // machine's own systemd-inhibit is never found.
    const std::string path =
        install ? (dir_.path() / "bin").string() + ":" + old_path_ : (dir_.path() / "bin").string();
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeInhibit() { ::setenv("PATH", old_path_.c_str(), 1); }

  std::vector<std::string> args() const { return lines(dir_.path() / "args"); }
  pid_t cat_pid() const {
    auto got = lines(dir_.path() / "cat.pid");
    return got.empty() ? -1 : static_cast<pid_t>(std::stol(got[0]));
  }
  // Waits until the script has written both files.
  bool ready() const {
    for (int i = 0; i < 200; ++i) {
      if (args().size() == 5 && cat_pid() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  tamsu::testing::TempDir dir_{"tamsu-fake-inhibit"};
  std::string old_path_;
};

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether `pid`, a child of this process, has been reaped: waitpid no
// longer knows it.
bool reaped(pid_t pid) {
  int raw = 0;
  return ::waitpid(pid, &raw, WNOHANG) < 0 && errno == ECHILD;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_exists(pid);
}

TEST(SleepInhibitor, RunsSystemdInhibitWithFiveArgumentsAndReleasesWithoutZombie) {
  FakeInhibit fake;
  log::Capture logs;
  pid_t inhibit_pid = -1;
  {
    SleepInhibitor inhibitor = start_sleep_inhibitor("Tamsu is recording");
    ASSERT_TRUE(inhibitor.holding());
    inhibit_pid = inhibitor.pid();
    ASSERT_TRUE(fake.ready());
    EXPECT_EQ(fake.args(),
              (std::vector<std::string>{"--what=sleep:idle:handle-lid-switch", "--who=tamsu",
                                        "--why=Tamsu is recording", "--mode=block", "cat"}));
    EXPECT_TRUE(process_exists(inhibit_pid));
    // Moving the inhibitor keeps one holder.
    SleepInhibitor moved = std::move(inhibitor);
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_TRUE(moved.holding());
  }
  EXPECT_TRUE(reaped(inhibit_pid)) << "systemd-inhibit left as a zombie";
  EXPECT_FALSE(process_exists(inhibit_pid));
  // `cat` ends by itself once the pipe's write end is gone.
  EXPECT_TRUE(ends_within(fake.cat_pid(), std::chrono::seconds(5)));
  EXPECT_EQ(logs.count_containing("sleep inhibitor: acquired (systemd-inhibit "
                                  "sleep:idle:handle-lid-switch mode=block, pid "),
            1);
  EXPECT_EQ(logs.count("sleep inhibitor: released (systemd-inhibit sleep:idle:handle-lid-switch "
                       "mode=block; reason: Tamsu is recording)"),
            1);
}

TEST(SleepInhibitor, MissingProgramWarnsAndHoldsNothing) {
  FakeInhibit fake(/*install=*/false);
  log::Capture logs;
  {
    SleepInhibitor inhibitor = start_sleep_inhibitor("Tamsu is recording");
    EXPECT_FALSE(inhibitor.holding());
    EXPECT_EQ(inhibitor.reason(), "Tamsu is recording");
  }
  EXPECT_EQ(logs.count_containing("sleep inhibitor: systemd-inhibit unavailable: "), 1);
  EXPECT_EQ(logs.count_containing("sleep inhibition disabled"), 1);
  // Dropping an empty inhibitor logs nothing.
  EXPECT_EQ(logs.count_containing("sleep inhibitor: released"), 0);
}

// A holder killed outright (a crash) lets go of the lock with its end of
// the pipe: `cat` ends and systemd-inhibit with it, also while a program
// the holder started afterwards still runs.
TEST(SleepInhibitor, AKilledHolderLetsGoOfTheLock) {
  FakeInhibit fake;
  tamsu::testing::TempDir scratch("tamsu-inhibit-holder");
  const auto later_pid_file = scratch.path() / "later.pid";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    SleepInhibitor inhibitor = start_sleep_inhibitor("Tamsu is recording");
    auto later = common::spawn_child({.program = "sleep",
                                      .args = {"30"},
                                      .stdout_mode = common::ChildStream::Null,
                                      .stderr_mode = common::ChildStream::Null,
                                      .die_with_parent = false});
    if (!inhibitor.holding() || !later) ::_exit(1);
    std::ofstream(later_pid_file) << later->pid();
    while (true) ::pause();
  }
  ASSERT_TRUE(fake.ready());
  pid_t later = -1;
  for (int i = 0; i < 200 && later <= 0; ++i) {
    std::ifstream in(later_pid_file);
    in >> later;
    if (later <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(later, 0);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(ends_within(fake.cat_pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(process_exists(later));
  ::kill(later, SIGKILL);
}

}  // namespace
}  // namespace tamsu::system_sleep
