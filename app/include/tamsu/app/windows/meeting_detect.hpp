// The meeting-detect loop: every 2 s it looks at who holds the microphone
// and at the recording, and raises the meeting prompt (another application
// has held the microphone for 5 s while nothing records; at most one per
// spell of use and one per 300 s) or the meeting-ended prompt (a recording
// runs and the end detector says the call let go of the microphone).
//
//   MeetingDetectPorts ports = meeting_detect_ports(shell, ready);   // the program's
//   ports.detect_meeting_end = ...;                           // when one exists
//   auto loop = MeetingDetectThread::start(shell, std::move(ports));
//   ...
//   loop.reset();  // stops and joins "tamsu-meeting-detect"
//
// Tests drive `MeetingDetector::pass` with a fake clock instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"

namespace tamsu::app {

// The end detector's verdict: the name of the application whose call ended,
// or none. Arguments: the applications holding the microphone, whether the
// recording's system track stayed quiet since the last pass, and now.
using DetectMeetingEnd = std::function<std::optional<std::string>(
    const std::vector<std::string>& mic_client_apps, bool system_quiet,
    std::chrono::steady_clock::time_point now)>;

struct MeetingDetectPorts {
  // The vault is open, the terms and consent are accepted and onboarding
  // is complete.
  std::function<bool()> ready;
  // Names of the other applications capturing from a microphone.
  std::function<std::vector<std::string>()> mic_client_apps;
  // Whether the sound server's streams can be watched here.
  std::function<bool()> supported;
  // Reads and clears the recording's system-track activity flag; empty:
  // the recorder's own flag (a system frame that peaked above the floor).
  std::function<bool()> take_system_activity;
  // Empty: no meeting ever ends (the detector is not part of this build).
  DetectMeetingEnd detect_meeting_end;
  std::function<void()> reset_meeting_end;
  const common::Clock* clock = &common::real_clock();
};

// The loop's state between passes; one pass at a time.
class MeetingDetector {
 public:
  MeetingDetector(ShellPort& shell, MeetingDetectPorts ports);
  // One pass, without the 2 s sleep before it.
  void pass();

 private:
  enum class Seen { Idle, Watching, Done };
  // Whether the snooze to `until` (wall seconds) still runs at `now_secs`.
  bool snoozed(std::optional<std::uint64_t> until, std::uint64_t now_secs);
  // Whether the application a shown meeting-ended prompt names has held
  // the microphone again long enough that the call goes on: its Stop would
  // end a call that is not over.
  bool call_came_back(const std::vector<std::string>& names);
  ShellPort* shell_;
  MeetingDetectPorts ports_;
  Seen seen_ = Seen::Idle;
  std::chrono::steady_clock::time_point watching_since_{};
  std::optional<std::chrono::steady_clock::time_point> last_prompt_;
  // The wall time of that prompt: the monotonic clock does not count a
  // suspend, which the gap to the next prompt does.
  std::chrono::system_clock::time_point last_prompt_wall_{};
  // Since when the application of a shown meeting-ended prompt is on the
  // microphone again.
  std::optional<std::chrono::steady_clock::time_point> back_since_;
  bool was_active_ = false;
  // The generation of the recording seen at the last pass; 0 for none.
  std::uint64_t generation_ = 0;
  // The snooze as first seen, and its end by the monotonic clock then: a
  // wall clock set back meanwhile does not stretch it.
  std::optional<std::uint64_t> snooze_seen_;
  std::chrono::steady_clock::time_point snooze_ends_{};
};

// The thread "tamsu-meeting-detect"; dropping it stops it and joins it
// within kStopLimit: a pass held up longer (a sound-server call waits up to
// its own 10 s) is left to the late joiner, so it never holds up the exit.
class MeetingDetectThread {
 public:
  static std::unique_ptr<MeetingDetectThread> start(
      ShellPort& shell, MeetingDetectPorts ports,
      std::chrono::milliseconds period = std::chrono::seconds(2));
  ~MeetingDetectThread();
  MeetingDetectThread(const MeetingDetectThread&) = delete;
  MeetingDetectThread& operator=(const MeetingDetectThread&) = delete;

  static constexpr std::chrono::seconds kStopLimit{1};

 private:
  // Shared with the thread, which may outlive its owner.
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool ended = false;
  };
  MeetingDetectThread() = default;
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::thread thread_;
};

// What the reminders need of the recording side, which the program gives:
// whether the profile is ready to record, and the reminder's "start" (the
// hot-key's start task in the program).
struct MeetingReminderPorts {
  std::function<bool()> ready;
  std::function<void()> start_recording;
};

// The program's ports: `ready`, the capturing applications and support
// from the device topology (which also sets MeetingDetection), no end
// detector yet.
MeetingDetectPorts meeting_detect_ports(ShellPort& shell, std::function<bool()> ready);

// The program's part of the reminders that needs the audio side: the
// reminder's "start" is `reminder.start_recording`, MeetingDetection is
// registered, and the loop starts with `detect_meeting_end` (empty: none).
std::unique_ptr<MeetingDetectThread> wire_meeting_reminders(
    ShellPort& shell, MeetingReminderPorts reminder, DetectMeetingEnd detect_meeting_end,
    std::function<void()> reset_meeting_end);

// The same with the desktop library's end detector.
std::unique_ptr<MeetingDetectThread> wire_meeting_reminders(ShellPort& shell,
                                                            MeetingReminderPorts reminder);

}  // namespace tamsu::app
