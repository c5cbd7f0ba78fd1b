/*
 * Starts programs with fork and execve and collects their output and exit status. The start helper
 * does the work for both spawn_child and launch_detached: it prepares strings and pipes before the
 * fork, lets the child wire up its descriptors, then waits on a report pipe to learn whether exec
 * succeeded. A ChildProcess owns the pid and the parent's pipe ends, and dropping it kills and
 * reaps the child. run_child builds on that handle, reading both streams until they close, the
 * deadline passes or the caller cancels.
 */
#include "tamsu/common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tamsu::common {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ENOENT alone becomes NotFound; other codes become System. A failed PATH search and a failed exec
// both pass through here, so a missing program and a script's missing interpreter read the same.
ChildError os_error(int code) {
  return ChildError{code == ENOENT ? ChildErrorKind::NotFound : ChildErrorKind::System, code,
                    fmt::format("{} (os error {})", std::strerror(code), code)};
}

ChildError timeout_error(std::string message) {
  return ChildError{ChildErrorKind::TimedOut, 0, std::move(message)};
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Folders usually carry the execute bit too, so access alone would accept them; hence the check
// for a regular file.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The code is an exit code or a signal number, depending on the flag: exit 3 gives {true, 3}, a
// SIGKILL gives {false, 9}.
ExitStatus status_from_wait(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{true, WEXITSTATUS(raw)};
  if (WIFSIGNALED(raw)) return ExitStatus{false, WTERMSIG(raw)};
  return ExitStatus{false, 0};
}

// The inherited environment with the command's own settings on top, built
// before the fork: the child may only make async-signal-safe calls.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> entries;
  for (char** entry = command.inherit_environment ? environ : nullptr;
       entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // An inherited entry is dropped when the command sets the same name, so the child does not see
    // two values for it.
    const bool replaced = std::any_of(command.env.begin(), command.env.end(),
                                      [&](const auto& pair) { return pair.first == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : command.env) entries.push_back(name + "=" + value);
  return entries;
}

// Builds the null-terminated array that execve expects. The pointers lead into the strings
// themselves, so the vector must outlive the result and must not grow or change meanwhile.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, ChildError> make_pipe() {
  int fds[2] = {-1, -1};
  // Close-on-exec, so that children other threads start at the same time do
  // not hold our ends open and keep us from ever seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// In the child: put `fd` at `target`, keeping it open across exec.
bool place_fd(int fd, int target) {
  // dup2 clears close-on-exec on the copy, but does nothing when both numbers are equal; then the
  // flag has to be cleared by hand.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Sends errno to the parent and ends the child. errno is saved first because write may change it,
// and _exit skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void child_fail(int report_fd) {
  const int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

// Closes the descriptor held so far and leaves the source at -1, so one object owns each
// descriptor. Without the self check, reset would close the very descriptor being kept.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  close_quietly(fd_);
  fd_ = -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdin_(std::move(other.stdin_)) {}

// The old child is killed and reaped before its pid is overwritten, as nothing else here would
// remember it; the assignment can therefore block briefly.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    stdin_ = std::move(other.stdin_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// The kill must come before the blocking waitpid, which would otherwise last as long as the
// program cares to run.
void ChildProcess::release() {
  stdout_.reset();
  stderr_.reset();
  stdin_.reset();
  if (!running()) return;
  kill();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// A negative pid addresses the whole process group, whose number is the child's pid because the
// child called setpgid(0, 0). This only sends the signal; the status is still to be collected by a
// wait.
void ChildProcess::kill() {
  if (!running()) return;
  if (group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// Returns nothing while the child runs. The status is kept because the kernel hands it out once: a
// second waitpid would fail with ECHILD.
std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = status_from_wait(raw);
  } else if (got < 0) {
    // Someone else reaped it; all that is known is that it is gone.
    status_ = ExitStatus{false, 0};
  }
  return status_;
}

// Polls with pauses that double from 200 microseconds up to 10 ms. The status is checked before
// the deadline, so a limit of zero still makes one check. On a timeout the child is left running.
std::expected<ExitStatus, ChildError> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  while (true) {
    if (auto status = try_wait()) return *status;
    if (SteadyClock::now() >= deadline) {
      return std::unexpected(
          timeout_error(fmt::format("child {} did not end within {} ms", pid_, limit.count())));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// A name with a slash is returned unchecked, and exec reports any problem with it. Other names are
// looked up in this process's PATH, not in one set through the command's env.
std::optional<std::filesystem::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= admits a last empty entry: for "/bin:" the second round starts at 5, the size, and
  // tries the current folder.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string_view dir = search.substr(start, end - start);
    start = end + 1;
    // An empty entry means the current folder, as the shells read PATH.
    std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The child's side between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_program(const ChildCommand& command, pid_t parent, int report_fd,
                                 const Pipe& in, const Pipe& out, const Pipe& err,
                                 const std::string& exec_path, const std::string& output_file,
                                 std::vector<char*>& argv, std::vector<char*>& envp) {
  // Linux ties this signal to the thread that forked, so the child is killed when that thread
  // ends, even if the process lives on.
  if (command.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
    // The parent died between the fork and the line above: the signal
    // will never come, so leave now.
    if (::getppid() != parent) ::_exit(1);
  }
  if (command.own_process_group && ::setpgid(0, 0) != 0) child_fail(report_fd);
  // The signal mask survives exec, so signals blocked in the forking thread would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // This process ignores SIGPIPE and SIGXFSZ; a child must not inherit that.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);

  // A detached start makes no pipes, so its Pipe mode falls through to /dev/null below.
  if (command.stdin_mode == ChildStream::Pipe && in.read.valid()) {
    if (!place_fd(in.read.get(), 0)) child_fail(report_fd);
  } else if (command.stdin_mode != ChildStream::Inherit) {
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || !place_fd(null_in, 0)) child_fail(report_fd);
  }
  if (!output_file.empty()) {
    // Both streams share this one open file, and O_APPEND puts each write at its end, after what
    // earlier runs left there.
    const int file = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (file < 0 || !place_fd(file, 1) || !place_fd(file, 2)) child_fail(report_fd);
  } else {
    const ChildStream modes[2] = {command.stdout_mode, command.stderr_mode};
    const int pipes[2] = {out.write.get(), err.write.get()};
    for (int target = 1; target <= 2; ++target) {
      const ChildStream mode = modes[target - 1];
      if (mode == ChildStream::Inherit) continue;
      int fd = pipes[target - 1];
      // No pipe means the mode is Null, or Pipe in a detached start; either way the output is
      // discarded.
      if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
      if (fd < 0 || !place_fd(fd, target)) child_fail(report_fd);
    }
  }
  for (int fd : command.keep_fds) {
    // Descriptors 0 to 2 were settled above. One that is not open makes fcntl fail, and with it
    // the whole start.
    if (fd > 2 && ::fcntl(fd, F_SETFD, 0) != 0) child_fail(report_fd);
  }
  ::execve(exec_path.c_str(), argv.data(), envp.data());
  child_fail(report_fd);
}

// Starts the program; with `detached`, through an intermediate child that
// exits at once, so the program becomes init's and `child` is left empty.
std::expected<void, ChildError> start(const ChildCommand& command, bool detached, pid_t& child_pid,
                                      Pipe& in, Pipe& out, Pipe& err) {
  const auto path = find_program(command.program);
  if (!path) return std::unexpected(os_error(ENOENT));

  std::vector<std::string> arg_texts;
  // The program sees its name as the caller wrote it; the path that was found goes to execve
  // separately.
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers_to(arg_texts);
  std::vector<char*> envp = pointers_to(env_texts);
  const std::string exec_path = path->string();
  const std::string output_file = command.output_file ? command.output_file->string() : "";

  if (!detached && command.stdin_mode == ChildStream::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    in = std::move(*made);
  }
  if (!detached && !command.output_file && command.stdout_mode == ChildStream::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
  }
  if (!detached && !command.output_file && command.stderr_mode == ChildStream::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), which the parent reads as end of file.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  // Taken before the fork, so the child can compare it with getppid and notice a parent that has
  // already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) {
    const int report_fd = report->write.get();
    if (detached) {
      const pid_t program = ::fork();
      if (program < 0) child_fail(report_fd);
      if (program > 0) ::_exit(0);
    }
    become_program(command, parent, report_fd, in, out, err, exec_path, output_file, argv, envp);
  }

  // The parent must drop its copies of the write ends, or neither the report read below nor the
  // reads in run_child would ever meet end of file.
  report->write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  child_pid = pid;
  if (detached) {
    // The intermediate child ends at once; the program's report pipe stays
    // open until it has started.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    child_pid = -1;
  }

  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  // A full int is the errno of a failed step in the child, which is about to exit, so the wait is
  // short. End of file gives 0 and means the exec went through.
  if (got == static_cast<ssize_t>(sizeof code)) {
    if (child_pid > 0) {
      int raw = 0;
      while (::waitpid(child_pid, &raw, 0) < 0 && errno == EINTR) {
      }
      child_pid = -1;
    }
    return std::unexpected(os_error(code));
  }
  return {};
}

}  // namespace

std::expected<ChildProcess, ChildError> spawn_child(const ChildCommand& command) {
  pid_t pid = -1;
  Pipe in;
  Pipe out;
  Pipe err;
  auto started = start(command, false, pid, in, out, err);
  if (!started) return std::unexpected(started.error());
  ChildProcess child;
  child.pid_ = pid;
  child.group_ = command.own_process_group;
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  child.stdin_ = std::move(in.write);
  return child;
}

std::expected<void, ChildError> launch_detached(const ChildCommand& command) {
  ChildCommand own = command;
  // The intermediate child exits at once, so the parent check in become_program would make the
  // program quit, or the signal would kill it.
  own.die_with_parent = false;
  pid_t pid = -1;
  Pipe in;
  Pipe out;
  Pipe err;
  return start(own, true, pid, in, out, err);
}

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command,
                                                 std::chrono::milliseconds limit,
                                                 const std::atomic<bool>* cancel) {
  // Set before the spawn, so the time taken to start counts against the limit.
  const auto deadline = SteadyClock::now() + limit;
  auto child = spawn_child(command);
  if (!child) return std::unexpected(child.error());

  ChildOutput output;
  UniqueFd* streams[2] = {&child->stdout_pipe(), &child->stderr_pipe()};
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};
  // Kills the child and allows up to five seconds to reap it. Output read so far is dropped, since
  // only the error is returned.
  auto timed_out = [&] {
    child->kill();
    (void)child->wait_for(std::chrono::seconds(5));
    return std::unexpected(timeout_error(
        fmt::format("{} did not finish within {} ms", command.program, limit.count())));
  };

  auto cancelled = [&] {
    child->kill();
    (void)child->wait_for(std::chrono::seconds(5));
    return std::unexpected(
        ChildError{ChildErrorKind::Cancelled, 0, fmt::format("{} was stopped", command.program)});
  };

  char buffer[8192];
  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish if
  // only stdout were being read.
  while (streams[0]->valid() || streams[1]->valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    int which[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]->valid()) continue;
      fds[count] = pollfd{streams[i]->get(), POLLIN, 0};
      // Open streams are packed to the front of fds, and this maps them back: with stdout closed,
      // stderr sits in fds[0] and which[0] is 1.
      which[count] = i;
      ++count;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) return timed_out();
    if (cancel != nullptr && cancel->load()) return cancelled();
    // poll does not notice the cancel flag, so with one it wakes at least every 100 ms to look.
    // The cap also keeps the timeout within an int.
    const int ready =
        ::poll(fds, count, static_cast<int>(std::min<long long>(left, cancel ? 100 : 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and the stream is
      // closed.
      if (fds[i].revents == 0) continue;
      const int index = which[i];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[index]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        streams[index]->reset();
      }
    }
  }
  // Its streams closed; it may still run a while, in slices while the
  // caller may give up.
  while (true) {
    // Clamped at zero so that a child that ended right at the deadline still gets one status
    // check.
    const auto left = std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()),
        std::chrono::milliseconds(0));
    const auto slice = cancel ? std::min(left, std::chrono::milliseconds(100)) : left;
    if (auto status = child->wait_for(slice)) {
      output.status = *status;
      return output;
    }
    // Without a cancel flag slice equals left, so this return is taken and the null pointer below
    // is never read. With a flag and 350 ms left, slice is 100 and the loop goes on.
    if (left <= slice) return timed_out();
    if (cancel->load()) return cancelled();
  }
}

}  // namespace tamsu::common
