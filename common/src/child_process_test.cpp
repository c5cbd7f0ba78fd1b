#include "tamsu/common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::common {
namespace {

using namespace std::chrono_literals;

// What a run gives back for each kind of child: its streams, its status,
// or the typed error when it could not start or run.
TEST(ChildProcess, RunTable) {
  struct Case {
    const char* name;
    ChildCommand command;
    std::chrono::milliseconds limit;
    std::optional<ChildErrorKind> error;  // none: the run finished
    bool exited;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A shell would expand the variable and split the words.
      {"argument vector, no shell",
       {.program = "printf", .args = {"%s|%s", "$HOME", "a b;c"}},
       5s,
       std::nullopt,
       true,
       0,
       "$HOME|a b;c",
       ""},
      {"exit code and both streams",
       {.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}},
       5s,
       std::nullopt,
       true,
       3,
       "out\n",
       "err\n"},
      {"ended by a signal",
       {.program = "sh", .args = {"-c", "kill -9 $$"}},
       5s,
       std::nullopt,
       false,
       SIGKILL,
       "",
       ""},
      // This process ignores SIGPIPE (as the program does); the child must
      // start with the default: bit 13 of SigIgn clear, whatever else is set.
      {"SIGPIPE at its default",
       {.program = "sh",
        .args = {"-c",
                 "mask=$(sed -n 's/^SigIgn:\\t//p' /proc/self/status); "
                 "[ $(( 0x$mask & 0x1000 )) -eq 0 ] && echo default"}},
       5s,
       std::nullopt,
       true,
       0,
       "default\n",
       ""},
      {"only the given environment",
       {.program = "env", .env = {{"ONLY", "this"}}, .inherit_environment = false},
       5s,
       std::nullopt,
       true,
       0,
       "ONLY=this\n",
       ""},
      {"discarded streams",
       {.program = "sh",
        .args = {"-c", "echo gone; echo gone >&2"},
        .stdout_mode = ChildStream::Null,
        .stderr_mode = ChildStream::Null},
       5s,
       std::nullopt,
       true,
       0,
       "",
       ""},
      {"missing program",
       {.program = "tamsu-no-such-program"},
       5s,
       ChildErrorKind::NotFound,
       false,
       0,
       "",
       ""},
      {"bounded run time",
       {.program = "sleep", .args = {"30"}},
       200ms,
       ChildErrorKind::TimedOut,
       false,
       0,
       "",
       ""},
  };
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto out = run_child(c.command, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->status.exited, c.exited);
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_EQ(out->status.success(), c.exited && c.code == 0);
    EXPECT_EQ(out->stdout_bytes, c.out);
    EXPECT_EQ(out->stderr_bytes, c.err);
  }
  std::signal(SIGPIPE, old_pipe);
}

TEST(ChildProcess, SetsTheGivenVariablesOverTheInheritedOnes) {
  ::setenv("TAMSU_CHILD_INHERITED", "kept", 1);
  ::setenv("LC_ALL", "xx_TEST", 1);
  ChildCommand env{.program = "env", .env = {{"LC_ALL", "C"}}};
  auto out = run_child(env, 5s);
  ASSERT_TRUE(out);
  EXPECT_NE(out->stdout_bytes.find("TAMSU_CHILD_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_EQ(out->stdout_bytes.find("LC_ALL=xx_TEST"), std::string::npos);
  ::unsetenv("LC_ALL");
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildCommand missing{.program = "tamsu-no-such-program"};
  auto out = run_child(missing, 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "No such file or directory (os error 2)");

  // Found, but exec fails: its interpreter does not exist.
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream script(dir / "bin" / "not-exec");
    script << "#!/no/such/interpreter\n";
  }
  ::chmod((dir / "bin" / "not-exec").c_str(), 0755);
  ChildCommand broken{.program = (dir / "bin" / "not-exec").string()};
  auto failed = spawn_child(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, TimeOutNamesTheProgramAndItsBound) {
  ChildCommand slow{.program = "sleep", .args = {"30"}};
  auto out = run_child(slow, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "sleep did not finish within 200 ms");
}

// A caller that gives up ends the child long before its bound, both while
// it still writes and once it has closed its streams.
TEST(ChildProcess, CancelEndsTheRunAndTheChild) {
  const std::vector<ChildCommand> commands = {
      {.program = "sleep", .args = {"30"}},
      {.program = "sh", .args = {"-c", "exec >/dev/null 2>&1; sleep 30"}},
  };
  for (const auto& command : commands) {
    std::atomic<bool> cancel{false};
    std::thread giving_up([&] {
      std::this_thread::sleep_for(300ms);
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = run_child(command, 60s, &cancel);
    giving_up.join();
    ASSERT_FALSE(out) << command.args.back();
    EXPECT_EQ(out.error().kind, ChildErrorKind::Cancelled) << out.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

TEST(ChildProcess, DroppingKillsAndReaps) {
  pid_t pid = -1;
  {
    ChildCommand sleeper{.program = "sleep", .args = {"30"}};
    auto child = spawn_child(sleeper);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(child->running());
  }
  // Reaped: no such child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A group leader takes what it started with it: the grandchild that a
// plain kill would leave running.
TEST(ChildProcess, DroppingAGroupLeaderKillsItsGroup) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild";
  pid_t grandchild = -1;
  {
    ChildCommand parent{.program = "sh",
                        .args = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()},
                        .own_process_group = true};
    auto child = spawn_child(parent);
    ASSERT_TRUE(child) << child.error().display();
    for (int i = 0; i < 500 && grandchild <= 0; ++i) {
      std::ifstream in(pid_file);
      in >> grandchild;
      if (grandchild <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(grandchild, 0);
  }
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // A killed grandchild is init's zombie for a moment; its state says so.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid_text, name, state;
    gone = !(stat >> pid_text >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Kept descriptors reach the child at their own numbers; others do not.
TEST(ChildProcess, KeepsOnlyTheNamedDescriptors) {
  int kept[2];
  int other[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  ChildCommand probe{.program = "sh",
                     .args = {"-c", "echo yes >&" + std::to_string(kept[1]) + "; echo no >&" +
                                        std::to_string(other[1]) + " 2>/dev/null; exit 0"},
                     .keep_fds = {kept[1]}};
  auto out = run_child(probe, 5s);
  ::close(kept[1]);
  ::close(other[1]);
  ASSERT_TRUE(out) << out.error().display();
  char buffer[16] = {};
  EXPECT_EQ(::read(kept[0], buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "yes\n");
  EXPECT_EQ(::read(other[0], buffer, sizeof buffer), 0);
  ::close(kept[0]);
  ::close(other[0]);
}

// A detached program outlives its launch and is no child of ours.
TEST(ChildProcess, DetachedProgramIsNotOurs) {
  testing::TempDir dir;
  const auto marker = dir / "ran";
  ChildCommand touch{
      .program = "sh",
      .args = {"-c", "echo $PPID > \"$0\".tmp && mv \"$0\".tmp \"$0\"", marker.string()}};
  ASSERT_TRUE(launch_detached(touch));
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(10ms);
  std::ifstream in(marker);
  pid_t parent = 0;
  in >> parent;
  EXPECT_GT(parent, 0);
  EXPECT_NE(parent, ::getpid());
  // Nothing of ours left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  auto missing = launch_detached(ChildCommand{.program = "tamsu-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ChildErrorKind::NotFound);
}

// The child dies with the thread that started it, even when nobody drops
// the handle (the process is killed, say).
TEST(ChildProcess, DiesWithItsParentThread) {
  // The handle outlives the thread, so only the signal can end the child.
  std::optional<ChildProcess> held;
  std::thread starter([&] {
    ChildCommand sleeper{.program = "sleep", .args = {"30"}};
    auto child = spawn_child(sleeper);
    if (child) held = std::move(*child);
  });
  starter.join();
  ASSERT_TRUE(held);
  auto status = held->wait_for(5s);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGKILL);
}

}  // namespace
}  // namespace tamsu::common
