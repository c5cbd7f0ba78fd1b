#include "tamsu/profile/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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

void write_pid(int fd) {
  std::string pid = std::to_string(::getpid());
  // Diagnostics only: a failed write leaves the lock itself in force.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    TAMSU_WARN(kTarget, "single-instance: lockfile write failed: {}", os_error_text(errno));
  }
}

}  // namespace

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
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
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        InstanceLockError{InstanceLockError::Kind::Unavailable, std::nullopt,
                          fmt::format("open {}: {}", path.string(), os_error_text(errno))});
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    InstanceLockError error;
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
  write_pid(fd);
  return InstanceLock(fd);
}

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
  return name && *name == *own;
}

}  // namespace tamsu::profile
