// The sleep watch's reaction to one suspend or wake of the machine: before
// it sleeps, a running recording is paused (one the user paused is the
// user's to resume); on the wake the same recording is resumed, its first
// segment after the wake marked "system_sleep", and the interface told what
// happened ("recording:slept"). The recording is seen and driven through a
// `SleepWatchTarget`, so the rules run on a stand-in in tests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tamsu/system_sleep/power_event.hpp"

namespace tamsu::desktop {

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
  // Waits, within a limit of its own, for a recording start in progress to
  // end: until then the recording is in no snapshot, yet it will capture
  // through the sleep.
  virtual void settle_start() {}
  virtual std::expected<void, std::string> pause() = 0;
  virtual std::expected<void, std::string> resume() = 0;
  virtual std::expected<void, std::string> mark_post_sleep_segment(
      const std::string& session_id) = 0;
};

// One suspend or wake; `paused` is the reaction thread's memory.
SleepReaction react_to_power_event(std::optional<PausedForSleep>& paused,
                                   system_sleep::PowerEvent event, SleepWatchTarget& target,
                                   std::int64_t at_unix_seconds);

// The body of "recording:slept", its members in this order.
std::string slept_payload_json(const SleptPayload& payload);

}  // namespace tamsu::desktop
