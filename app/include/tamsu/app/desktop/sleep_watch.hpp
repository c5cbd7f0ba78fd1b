// The sleep watch joins the power monitor to the recording: while a
// recording is active the monitor holds off sleep, and each suspend and wake
// goes to thread "tamsu-sleep-reaction", which pauses the recording before
// the machine sleeps, resumes it on wake, marks the first segment after the
// wake with the reason "system_sleep" and tells the interface
// ("recording:snapshot", then "recording:slept").
//
//   auto watch = start_sleep_watch(shell);  // none without logind
//   ...                                     // dropping it stops and joins both threads
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/system_sleep/power_event.hpp"
#include "tamsu/system_sleep/power_monitor.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

class ActiveRecordingHandle;
class ShellPort;

struct SleepWatchSnapshot {
  std::string session_id;
  bool paused = false;
};

// The recording the reaction paused for sleep.
struct PausedForSleep {
  std::string session_id;
  std::int64_t paused_at_unix_seconds = 0;
};

// The payload of "recording:slept".
struct SleptPayload {
  std::string session_id;
  std::int64_t paused_at_unix_seconds = 0;
  std::int64_t resumed_at_unix_seconds = 0;
  bool resumed = false;
  bool operator==(const SleptPayload&) const = default;
};

struct SleepReaction {
  enum class Kind { Nothing, SnapshotOnly, Slept };
  Kind kind = Kind::Nothing;
  SleptPayload slept;  // Slept only
};

// How the reaction sees and drives the recording; errors are display texts.
class SleepWatchTarget {
 public:
  virtual ~SleepWatchTarget() = default;
  virtual std::optional<SleepWatchSnapshot> snapshot() = 0;
  virtual std::expected<void, std::string> pause() = 0;
  virtual std::expected<void, std::string> resume() = 0;
  virtual std::expected<void, std::string> mark_post_sleep_segment(
      const std::string& session_id) = 0;
};

// The application's target: the one active recording.
class ActiveRecordingTarget final : public SleepWatchTarget {
 public:
  ActiveRecordingTarget(profile::AppState& state, ActiveRecordingHandle& handle)
      : state_(state), handle_(handle) {}
  std::optional<SleepWatchSnapshot> snapshot() override;
  std::expected<void, std::string> pause() override;
  std::expected<void, std::string> resume() override;
  std::expected<void, std::string> mark_post_sleep_segment(const std::string& session_id) override;

 private:
  profile::AppState& state_;
  ActiveRecordingHandle& handle_;
};

// One suspend or wake; `paused` is the reaction thread's memory.
SleepReaction react_to_power_event(std::optional<PausedForSleep>& paused,
                                   system_sleep::PowerEvent event, SleepWatchTarget& target,
                                   std::int64_t at_unix_seconds);

// Gives the newest open segment of the folder's manifest the reason
// "system_sleep", as one update of the manifest, so a concurrent change is
// kept; writes nothing when it has that reason already.
[[nodiscard]] std::expected<void, AppError> mark_segment_after_sleep(
    const std::filesystem::path& session_dir);

JsonText slept_payload_json(const SleptPayload& payload);

// What the watch starts on; tests give a stand-in monitor and clock.
struct SleepWatchPorts {
  std::function<std::unique_ptr<system_sleep::PowerMonitor>(system_sleep::PowerEventCallback,
                                                            system_sleep::HoldPredicate)>
      start_monitor = system_sleep::start_power_monitor;
  // How long the monitor's thread waits for a reaction before it lets the
  // machine sleep anyway.
  std::chrono::milliseconds ack_limit{4000};
  // Whole Unix seconds; the real clock when empty.
  std::function<std::int64_t()> now_unix_seconds;
};

// Owns the power monitor and the reaction thread.
class SleepWatch {
 public:
  SleepWatch() = default;
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;
  ~SleepWatch();

 private:
  friend std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort&, const SleepWatchPorts&);
  std::unique_ptr<system_sleep::PowerMonitor> monitor_;
  // Seen by the reaction thread within a quarter second, also while a
  // caller still holds the monitor's callback.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reaction_;
};

// None when the reaction thread or the monitor did not start. The state
// objects AppState and ActiveRecordingHandle are looked up in the shell for
// every signal.
std::unique_ptr<SleepWatch> start_sleep_watch(ShellPort& shell, const SleepWatchPorts& ports = {});

}  // namespace tamsu::app
