// The one way this program (and its tests) start other programs: the sound
// server's command-line clients, the desktop's opener, the sleep inhibitor,
// the daemons of the test harnesses. A child is started from an argument
// vector (never through a shell), its program found on PATH at the moment of
// the call, so tests can put fake programs first. It starts with SIGPIPE at
// its default disposition and no signals blocked, whatever this process set.
// By default it dies with the thread that started it (PR_SET_PDEATHSIG), and
// a `ChildProcess` that goes out of scope kills and reaps what is still
// running. Failures are `ChildError` values, never texts to pick apart.
//
//   ChildCommand command{.program = "pactl", .args = {"list", "cards"}, .env = {{"LC_ALL", "C"}}};
//   auto out = run_child(command, std::chrono::seconds(10));
//   if (!out) ...                           // could not start, or ran too long
//   if (out->status.success()) use(out->stdout_bytes);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsu::common {

enum class ChildErrorKind {
  NotFound,   // no such program on PATH, or its interpreter is missing
  TimedOut,   // ran longer than its bound and was killed
  Cancelled,  // its caller gave up on it, and it was killed
  System,     // the operating system refused (fork, pipe, exec, poll)
};

struct ChildError {
  ChildErrorKind kind = ChildErrorKind::System;
  // The operating system's error number; 0 for TimedOut.
  int os_code = 0;
  // The text to show: "No such file or directory (os error 2)", or
  // "sleep did not finish within 200 ms".
  std::string message = {};

  const std::string& display() const { return message; }
};

// A file descriptor closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

enum class ChildStream {
  Null,     // the null device
  Pipe,     // a pipe to this process
  Inherit,  // this process's own stream
};

struct ChildCommand {
  // A bare name is looked up on PATH; a name holding "/" is used as it is.
  std::string program = {};
  std::vector<std::string> args = {};
  // Set for the child on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env = {};
  // False: the child sees only `env`, nothing of this process's environment.
  bool inherit_environment = true;
  // Null, Inherit, or Pipe: a pipe whose write end this process keeps
  // (stdin_pipe()); closing it is the child's end of input.
  ChildStream stdin_mode = ChildStream::Null;
  ChildStream stdout_mode = ChildStream::Pipe;
  ChildStream stderr_mode = ChildStream::Pipe;
  // When set, standard output and standard error are appended to this file
  // instead (daemons whose chatter is kept for when something goes wrong).
  std::optional<std::filesystem::path> output_file = {};
  // The child gets SIGKILL when the thread that started it ends, and exits
  // at once if this process is already gone when it starts.
  bool die_with_parent = true;
  // The child leads a process group of its own; killing it (and dropping
  // the handle) kills the whole group, programs it started included.
  bool own_process_group = false;
  // Descriptors of this process the child keeps at the same numbers (a pipe
  // end on which it reports, say); every other one is closed at exec.
  std::vector<int> keep_fds = {};
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise by a signal
  int code = 0;         // the exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

// A started child. Dropping it kills (SIGKILL) and reaps a child that has not
// been waited for.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // The read ends of piped streams; invalid when the stream was not piped or
  // was taken.
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  // The write end of a piped standard input.
  UniqueFd& stdin_pipe() { return stdin_; }

  // Sends SIGKILL (to its group when it leads one); errors (the child
  // already gone) are ignored.
  void kill();
  // Reaps the child if it has ended; its status, or none while it runs.
  std::optional<ExitStatus> try_wait();
  // Waits at most `limit` for the child to end.
  [[nodiscard]] std::expected<ExitStatus, ChildError> wait_for(std::chrono::milliseconds limit);

 private:
  friend std::expected<ChildProcess, ChildError> spawn_child(const ChildCommand& command);
  friend std::expected<void, ChildError> launch_detached(const ChildCommand& command);

  // Kills and reaps a child still running; closes the pipes.
  void release();

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd stdin_;
};

// Starts the program. Fails with the operating system's error when the
// program is not found or cannot be executed.
[[nodiscard]] std::expected<ChildProcess, ChildError> spawn_child(const ChildCommand& command);

// Starts a program that is not this process's to own (the desktop's opener,
// and the browser it may become): it is reparented to init through an
// intermediate child that this call reaps at once, so it outlives this
// process and leaves no zombie and no thread behind. Piped streams are the
// null device. Fails as `spawn_child` does when the program cannot start.
[[nodiscard]] std::expected<void, ChildError> launch_detached(const ChildCommand& command);

struct ChildOutput {
  ExitStatus status;
  std::string stdout_bytes;  // empty unless piped
  std::string stderr_bytes;
};

// Starts the program, reads its piped streams whole and waits for it. A child
// still running after `limit` is killed, and the call fails with a TimedOut
// error naming the program; one still running when `cancel` turns true is
// killed as well (within a tenth of a second), and the call fails Cancelled.
[[nodiscard]] std::expected<ChildOutput, ChildError> run_child(
    const ChildCommand& command, std::chrono::milliseconds limit,
    const std::atomic<bool>* cancel = nullptr);

// The path PATH gives for a bare program name (or the name itself when it
// holds "/"); none when no executable file is found.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace tamsu::common
