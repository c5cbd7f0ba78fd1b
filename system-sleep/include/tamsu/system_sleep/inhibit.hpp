// Holds off system sleep, idle suspend and the lid switch while a recording
// runs. The lock belongs to the login manager and lasts exactly as long as
// the `systemd-inhibit` process that took it; that process runs `cat` on a
// pipe only this process writes to, so the lock also ends when this process
// dies, however it dies.
//
//   SleepInhibitor inhibitor = start_sleep_inhibitor("Tamsu is recording");
//   ...                      // dropping it kills and reaps the child
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tamsu/common/child_process.hpp"

namespace tamsu::system_sleep {

class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  SleepInhibitor(SleepInhibitor&& other) noexcept
      : reason_(std::move(other.reason_)), child_(std::exchange(other.child_, std::nullopt)) {}
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor() { release(); }

  // Whether a `systemd-inhibit` child is held.
  bool holding() const { return child_.has_value(); }
  // Its process id, or -1.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::string& reason() const { return reason_; }

 private:
  friend SleepInhibitor start_sleep_inhibitor(std::string_view reason);
  void release();

  std::string reason_;
  std::optional<common::ChildProcess> child_;
};

// Never fails: without `systemd-inhibit` (or when it cannot start) a warning
// is logged and the inhibitor holds nothing.
SleepInhibitor start_sleep_inhibitor(std::string_view reason);

}  // namespace tamsu::system_sleep
