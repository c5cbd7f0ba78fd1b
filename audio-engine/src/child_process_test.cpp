/*
 * Runs real programs such as `printf`, `env`, `sh` and `sleep` to pin down how child processes are
 * started, waited for and ended. Tests that need output or a time limit go through `run_child`,
 * while those about the handle's lifetime call `spawn_child` and keep or drop the result. The
 * programs must be on the machine, and the 30 second sleeps are meant to be cut short, not to
 * finish.
 */
#include "tamsu/audio/child_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsAnArgumentVectorWithoutAShell) {
  // A shell would expand the variable and split the words.
  ChildCommand echo{.program = "printf", .args = {"%s|%s", "$HOME", "a b;c"}};
  auto out = run_child(echo, 5s);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, "$HOME|a b;c");
}

TEST(ChildProcess, SetsOnlyTheGivenVariables) {
  ::setenv("TAMSU_CHILD_INHERITED", "kept", 1);
  ::setenv("LC_ALL", "xx_TEST", 1);
  ChildCommand env{.program = "env", .env = {{"LC_ALL", "C"}}};
  auto out = run_child(env, 5s);
  ASSERT_TRUE(out);
  // The inherited variable shows that `.env` adds to the parent's environment and doesn't replace
  // it.
  EXPECT_NE(out->stdout_bytes.find("TAMSU_CHILD_INHERITED=kept\n"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_EQ(out->stdout_bytes.find("LC_ALL=xx_TEST"), std::string::npos);
  ::unsetenv("LC_ALL");
}

TEST(ChildProcess, ReportsStatusStreamsAndSignals) {
  ChildCommand both{.program = "sh", .args = {"-c", "echo out; echo err >&2; exit 3"}};
  auto out = run_child(both, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.exited, true);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.success());
  EXPECT_EQ(out->stdout_bytes, "out\n");
  EXPECT_EQ(out->stderr_bytes, "err\n");

  // `$$` is the shell's own pid, so the shell kills itself. With `exited` false, `code` holds the
  // signal number and not an exit code.
  ChildCommand killed{.program = "sh", .args = {"-c", "kill -9 $$"}};
  auto signalled = run_child(killed, 5s);
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->status.exited);
  EXPECT_EQ(signalled->status.code, SIGKILL);
  EXPECT_FALSE(signalled->status.success());
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ChildCommand missing{.program = "tamsu-no-such-program"};
  auto out = run_child(missing, 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "No such file or directory (os error 2)");

  // Found, but exec fails: its interpreter does not exist.
  testing::TempDir dir;
  // The inner scope closes the script before it is started: this flushes the text, and Linux
  // refuses to execute a file that is still open for writing.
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

TEST(ChildProcess, RunTimeIsBounded) {
  ChildCommand slow{.program = "sleep", .args = {"30"}};
  const auto started = std::chrono::steady_clock::now();
  auto out = run_child(slow, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), syncsafe::IoErrorKind::TimedOut);
  EXPECT_EQ(out.error().display(), "sleep did not finish within 200 ms");
  // Far below the 30 seconds of the sleep, so passing means the limit cut the wait short, with
  // room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ChildProcess, DroppingKillsAndReaps) {
  // Kept outside the scope because the handle is gone by the time the pid is checked.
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
  // Joining first makes sure the starting thread has ended and that `held` is no longer being
  // written when it is read below.
  starter.join();
  ASSERT_TRUE(held);
  auto status = held->wait_for(5s);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGKILL);
}

}  // namespace
}  // namespace tamsu::audio
