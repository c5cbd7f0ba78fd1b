/*
 * Keeps one copy of the app per profile folder and lets a later start bring the running one
 * forward. A `flock` on a file in the folder decides who runs, and lasts as long as the
 * `InstanceLock` keeps its descriptor open. Beside it, an `InstanceDoor` listens on an abstract
 * Unix socket whose name both sides compute from the folder. `ask_running_copy_to_show` sends one
 * line there; the door's thread runs the callback, then answers. The lock and the door don't
 * depend on each other, so callers combine them.
 */
#include "tamsu/profile/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::profile {
namespace {

constexpr std::string_view kTarget = "tamsu_app::single_instance";

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Copied as a stream because files under `/proc` report a size of 0. An empty file gives an
  // empty string, not nullopt.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> status_field(std::uint32_t pid, std::string_view field) {
  auto status = read_small_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon must follow at once, so a field whose name merely begins the same does not match.
    // The size test comes first because it makes the index valid. For `Tgid`, the line
    // `Tgid:\t123` gives `123`.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      std::string_view value(line);
      value.remove_prefix(field.size() + 1);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The kernel's command name, as /proc/<pid>/comm shows it (without the line
// end).
std::optional<std::string> process_name(std::uint32_t pid) {
  auto comm = read_small_file(fmt::format("/proc/{}/comm", pid));
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

// Truncates first, because a shorter id would leave the tail of a longer one: 678 written over
// 12345 would read as 67845.
void write_pid(int fd) {
  std::string pid = std::to_string(::getpid());
  // Diagnostics only: a failed write leaves the lock itself in force.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    TAMSU_WARN(kTarget, "single-instance: lockfile write failed: {}", os_error_text(errno));
  }
}

constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "shown\n";
// How long the door waits for a request once a copy connected.
constexpr int kRequestWaitMs = 1000;

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// An abstract name leaves no file behind and goes away with its socket, so a crash can't block the
// next start.
AbstractAddress door_address(const std::filesystem::path& profile_dir) {
  AbstractAddress door;
  door.address.sun_family = AF_UNIX;
  const std::string name = instance_door_name(profile_dir);
  // sun_path[0] stays NUL: the abstract namespace.
  std::memcpy(door.address.sun_path + 1, name.data(), name.size());
  // The length marks where an abstract name ends, so it counts the leading NUL and the name but no
  // padding. With a 38-character name and `sun_path` at offset 2 that makes 41.
  door.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return door;
}

// Closes its descriptor on every early return; `release` hands the descriptor on and leaves
// nothing to close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Waits until `fd` has `events` or the deadline passes; false on the
// deadline or an error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Computed anew in each round, so a wait cut short by a signal doesn't start its full time
    // again. Less than a whole millisecond left counts as the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & events) != 0;
  }
}

// Reads until a line end, `limit` bytes or the deadline; what came.
std::string read_line(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  while (got.size() < limit && (got.empty() || got.back() != '\n')) {
    if (!wait_for(fd, POLLIN, deadline)) break;
    char buffer[16];
    // Never asks for more than the limit leaves, so the result can't exceed `limit`. With a limit
    // of 5, the first call asks for 5 bytes, not 16.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), limit - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `MSG_NOSIGNAL` turns a peer that has hung up into an error return; without it `SIGPIPE`
    // would by default end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor gives up the lock it held. The source is set to -1 so that its
    // destructor doesn't close the one taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& profile_dir) {
  const std::filesystem::path path = profile_dir / kInstanceLockFile;
  // `O_CLOEXEC` matters for the lock: a program started by this one would otherwise inherit the
  // descriptor and keep the lock after this process ends. `O_NOFOLLOW` makes a symbolic link in
  // the file's place an error that the fallback below doesn't cover.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int open_error = errno;
  const bool writable = fd >= 0;
  if (!writable && (open_error == EROFS || open_error == EACCES || open_error == EPERM)) {
    // A profile on a read-only folder (a read-only mount, a folder without
    // write permission): the lock is taken on what opens for reading, the
    // file an earlier run left, else the folder itself. Every copy on that
    // folder picks the same one, so they still exclude each other; only the
    // holder's id can't be written.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
      fd = ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) {
    return std::unexpected(
        InstanceLockError{InstanceLockError::Kind::Unavailable, std::nullopt,
                          fmt::format("open {}: {}", path.string(), os_error_text(open_error))});
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    InstanceLockError error;
    // Another open of the file has the lock. The id read from it is only a hint: `holder` gets no
    // value when the text isn't a plain number.
    if (err == EWOULDBLOCK) {
      error.kind = InstanceLockError::Kind::Held;
      if (auto text = read_small_file(path)) error.holder = parse_lock_file_pid(*text);
      error.text = "held by another process";
    } else {
      error.kind = InstanceLockError::Kind::Unavailable;
      error.text = fmt::format("lock {}: {}", path.string(), os_error_text(err));
    }
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  if (writable) {
    write_pid(fd);
  } else {
    TAMSU_WARN(kTarget, "single-instance: {} is read-only; locked without writing the holder",
               path.string());
  }
  return InstanceLock(fd);
}

// Takes ` +42\n` as 42. Empty text, a minus sign, a second plus and a number too large for 32
// bits, such as 4294967296, all give nothing.
std::optional<std::uint32_t> parse_lock_file_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

bool pid_runs_this_app(std::uint32_t pid) {
  auto own = process_name(static_cast<std::uint32_t>(::getpid()));
  if (!own) return false;
  // A thread id has a /proc entry too; only a thread-group leader is a
  // process.
  auto tgid = status_field(pid, "Tgid");
  if (!tgid || *tgid != std::to_string(pid)) return false;
  auto name = process_name(pid);
  // The kernel cuts this name to 15 bytes, but does so for both processes, so equal names still
  // match.
  return name && *name == *own;
}

std::string instance_door_name(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  // Resolves symbolic links, so two spellings of one folder lead to the same door.
  std::filesystem::path folder = std::filesystem::weakly_canonical(profile_dir, ec);
  if (ec) folder = profile_dir.lexically_normal();
  // Half of the SHA-256 in hex, so the name has the same 38 characters for a folder path of any
  // length and fits into `sun_path`.
  return "tamsu-" + common::hex_encode(common::sha256(folder.string())).substr(0, 32);
}

std::expected<std::unique_ptr<InstanceDoor>, std::string> InstanceDoor::open(
    const std::filesystem::path& profile_dir, std::function<void()> on_show) {
  // Non-blocking, so an `accept4` after a client has already gone returns at once instead of
  // holding up the thread.
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return std::unexpected("socket: " + os_error_text(errno));
  const AbstractAddress door = door_address(profile_dir);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0)
    return std::unexpected("bind: " + os_error_text(errno));
  if (::listen(listener.get(), 4) != 0) return std::unexpected("listen: " + os_error_text(errno));
  Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return std::unexpected("eventfd: " + os_error_text(errno));
  std::unique_ptr<InstanceDoor> opened(
      new InstanceDoor(listener.release(), wake.release(), std::move(on_show)));
  return opened;
}

InstanceDoor::InstanceDoor(int listener, int wake, std::function<void()> on_show)
    : listener_(listener), wake_(wake), on_show_(std::move(on_show)) {
  // Started in the body, when the descriptors and the callback are already set; `serve` uses them
  // at once.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tamsu-instance");
    serve();
  });
}

InstanceDoor::~InstanceDoor() {
  const std::uint64_t one = 1;
  // An eventfd's write fails only when its counter would overflow.
  (void)!::write(wake_, &one, sizeof(one));
  // Joined before the descriptors are closed, as the thread could otherwise poll a number that has
  // since been given to another file. A request in progress is finished first, so this may wait
  // for it.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_);
}

void InstanceDoor::serve() {
  while (true) {
    pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      TAMSU_WARN(kTarget, "single-instance: the door stopped: {}", os_error_text(errno));
      return;
    }
    // Looked at before the listener, so a shutdown wins over a request that arrives at the same
    // moment.
    if ((entries[1].revents & POLLIN) != 0) return;
    if ((entries[0].revents & POLLIN) == 0) continue;
    Descriptor peer(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // File permissions don't guard an abstract socket, so the kernel is asked who connected; only
    // the same effective user may go on.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::geteuid()) {
      TAMSU_WARN(kTarget, "single-instance: a request from another user was refused");
      continue;
    }
    // Requests are served one at a time, so this limit keeps a silent client from holding the door
    // for more than about a second.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    if (read_line(peer.get(), kShowRequest.size(), deadline) != kShowRequest) continue;
    TAMSU_INFO(kTarget, "single-instance: another start asked for the window");
    // Runs on the door's thread, so it must not destroy the door, whose destructor joins this
    // thread. The answer waits for it to return, and a slow callback can exceed the asker's limit.
    if (on_show_) on_show_();
    (void)send_all(peer.get(), kShownAnswer);
  }
}

std::expected<void, std::string> ask_running_copy_to_show(const std::filesystem::path& profile_dir,
                                                          std::chrono::milliseconds limit) {
  // One deadline for connecting and for the answer together, so `limit` bounds both waits and not
  // each of them.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected("socket: " + os_error_text(errno));
  const AbstractAddress door = door_address(profile_dir);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&door.address), door.length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return std::unexpected("connect: " + os_error_text(errno));
    if (!wait_for(socket.get(), POLLOUT, deadline))
      return std::unexpected(std::string("connect: no answer in time"));
  }
  if (!send_all(socket.get(), kShowRequest))
    return std::unexpected("send: " + os_error_text(errno));
  // A door that closes without answering, as it does for another user, ends up here too.
  if (read_line(socket.get(), kShownAnswer.size(), deadline) != kShownAnswer)
    return std::unexpected(std::string("the running copy did not answer in time"));
  return {};
}

}  // namespace tamsu::profile
