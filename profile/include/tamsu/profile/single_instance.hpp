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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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
// without waiting and writes the current process id into it. On a
// read-only profile folder the lock is taken on the file left there, or on
// the folder when there is none, and no id is written.
[[nodiscard]] std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& profile_dir);

// The process id written in the lock file: digits with an optional leading
// "+", white space trimmed, at most 4294967295; nothing otherwise.
std::optional<std::uint32_t> parse_lock_file_pid(std::string_view text);

// True when `pid` names a live process (not a thread of one) whose name is
// the current process's name, byte for byte.
bool pid_runs_this_app(std::uint32_t pid);

// The lock's channel: the copy that holds a profile listens on a local
// socket named after the profile (in the abstract namespace, so nothing is
// left in the profile and no path length limits it), and a later copy asks
// it to bring its main window forward before it gives up. Only processes of
// the same user are heard; anything but the one request is dropped.
//
//   auto door = InstanceDoor::open(profile, [&] { present the main window; });
//   // in the copy that found the lock held:
//   if (auto shown = ask_running_copy_to_show(profile, 2s); !shown) log(shown.error());
class InstanceDoor {
 public:
  // Listens on thread "tamsu-instance"; `on_show` runs there, once per
  // request, before the asking copy is answered.
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceDoor>, std::string> open(
      const std::filesystem::path& profile_dir, std::function<void()> on_show);
  InstanceDoor(const InstanceDoor&) = delete;
  InstanceDoor& operator=(const InstanceDoor&) = delete;
  // Stops listening and joins the thread; the name is free again.
  ~InstanceDoor();

 private:
  InstanceDoor(int listener, int wake, std::function<void()> on_show);
  void serve();

  int listener_ = -1;
  int wake_ = -1;
  std::function<void()> on_show_;
  std::thread thread_;
};

// Asks the copy that holds the profile to show its main window and waits
// for its answer, at most `limit`; why not when none answered.
[[nodiscard]] std::expected<void, std::string> ask_running_copy_to_show(
    const std::filesystem::path& profile_dir, std::chrono::milliseconds limit);

// The door's socket name for a profile, without the abstract namespace's
// leading NUL: the same for every spelling of the folder's path.
std::string instance_door_name(const std::filesystem::path& profile_dir);

}  // namespace tamsu::profile
