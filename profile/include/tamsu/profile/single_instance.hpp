// One copy of the program per profile. The guard is an exclusive lock
// (flock) on "tamsu.lock" in the profile, held for the whole life of the
// process: the kernel drops it the moment the holder dies, and two copies
// started at the same instant cannot both get it, which a check of the
// process id written in a file could not promise. The file also holds the
// holder's process id, for people looking at a stuck profile.
//
//   auto lock = acquire_instance_lock(profile);
//   if (!lock && lock.error().kind == InstanceLockError::Kind::Held) { print; exit(1); }
//   // keep `lock` alive until the process ends
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamsu::profile {

inline constexpr std::string_view kInstanceLockFile = "tamsu.lock";
inline constexpr std::string_view kAlreadyRunningText =
    "Tamsu is already running for this profile — close the other window first.";

// Holds the lock while it lives; the descriptor is not inherited by child
// processes, so a browser started by the program cannot keep it.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct InstanceLockError {
  enum class Kind : std::uint8_t {
    // Another process holds the lock; `holder` is the id it wrote, if readable.
    Held,
    // The lock file could not be opened or locked; the caller warns and runs
    // without a lock.
    Unavailable,
  };
  Kind kind = Kind::Unavailable;
  std::optional<std::uint32_t> holder;
  std::string text;
};

// Opens (creating, mode 0600) the profile's lock file, takes the lock
// without waiting and writes the current process id into it.
[[nodiscard]] std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& profile_dir);

// The process id written in the lock file: digits with an optional leading
// "+", white space trimmed, at most 4294967295; nothing otherwise.
std::optional<std::uint32_t> parse_lock_file_pid(std::string_view text);

// True when `pid` names a live process (not a thread of one) whose name is
// the current process's name, byte for byte.
bool pid_runs_this_app(std::uint32_t pid);

}  // namespace tamsu::profile
