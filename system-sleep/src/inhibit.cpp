#include "tamsu/system_sleep/inhibit.hpp"

#include <chrono>
#include <utility>

#include "tamsu/logging/log.hpp"

namespace tamsu::system_sleep {
namespace {

constexpr std::string_view kTarget = "system_sleep::inhibit";
constexpr std::string_view kLock = "systemd-inhibit sleep:idle:handle-lid-switch mode=block";

}  // namespace

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    release();
    reason_ = std::move(other.reason_);
    child_ = std::exchange(other.child_, std::nullopt);
  }
  return *this;
}

void SleepInhibitor::release() {
  if (!child_) return;
  common::ChildProcess child = std::move(*child_);
  child_.reset();
  // Killed first so the lock ends now, not whenever `cat` notices its input
  // closing; then the pipe closes and the child is reaped, leaving no zombie.
  child.kill();
  child.stdin_pipe().reset();
  // SIGKILL ends it at once; the bound only guards against a stuck kernel.
  (void)child.wait_for(std::chrono::seconds(30));
  TAMSU_INFO(kTarget, "sleep inhibitor: released ({}; reason: {})", kLock, reason_);
}

SleepInhibitor start_sleep_inhibitor(std::string_view reason) {
  SleepInhibitor inhibitor;
  inhibitor.reason_ = std::string(reason);
  common::ChildCommand command;
  command.program = "systemd-inhibit";
  command.args = {"--what=sleep:idle:handle-lid-switch", "--who=tamsu",
                  "--why=" + inhibitor.reason_, "--mode=block", "cat"};
  command.stdin_mode = common::ChildStream::Pipe;
  command.stdout_mode = common::ChildStream::Null;
  command.stderr_mode = common::ChildStream::Null;
  // The recording outlives the thread that started it; the pipe, not the
  // starting thread, ties the lock to this process.
  command.die_with_parent = false;
  auto child = common::spawn_child(command);
  if (!child) {
    TAMSU_WARN(kTarget,
               "sleep inhibitor: systemd-inhibit unavailable: {}; sleep inhibition disabled",
               child.error().display());
    return inhibitor;
  }
  TAMSU_INFO(kTarget, "sleep inhibitor: acquired ({}, pid {}; reason: {})", kLock, child->pid(),
             inhibitor.reason_);
  inhibitor.child_ = std::move(*child);
  return inhibitor;
}

}  // namespace tamsu::system_sleep
