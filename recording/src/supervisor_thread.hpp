// The supervisor thread's own class, its timings and bookkeeping, shared by
// the files that hold its parts: the loop and the events that touch both
// tracks (supervisor.cpp), the idle work (supervisor_idle.cpp), the
// microphone's recovery and the recovery budgets (supervisor_mic.cpp), the
// system track and the default output (supervisor_output.cpp), and the
// microphone's volume and mute (supervisor_volume.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/recording/supervisor.hpp"

namespace tamsu::recording::detail {

using namespace std::chrono_literals;
using audio::CaptureTrack;
using audio::DeviceEvent;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr auto kTick = 1s;                // between rounds of idle work
inline constexpr auto kStopCheck = 20ms;         // longest wait before the stop flag is looked at
inline constexpr auto kBudgetRest = 30s;         // a budget untouched this long is fresh again
inline constexpr std::uint8_t kMaxAttempts = 3;  // recovery attempts per budget
inline constexpr auto kRecoveryPause = 500ms;    // before each recovery action
inline constexpr auto kDownshiftPause = 250ms;   // after a Bluetooth codec downshift
inline constexpr auto kHeldRetry = 15s;          // between rebuilds of a held microphone
inline constexpr auto kProfileSwitchLimit = 5s;  // for a downshifted headset to be listed again
inline constexpr auto kBoutSpacing = 300s;       // between silence bouts that may recover
inline constexpr auto kWakeGap = 5s;             // wall time beyond monotonic time that means sleep
inline constexpr auto kFellBehindSpacing = 60s;  // between notices of one track falling behind
inline constexpr auto kUnmuteSettle = 2s;        // after a mute, before silence counts as a fault
inline constexpr float kSilentVolume = 0.01f;    // a microphone volume below this records nothing
inline constexpr std::uint64_t kCaptureRate = 16000;  // samples a second of every track

// Recovery attempts of one track.
struct RecoveryBudget {
  std::optional<Instant> last_attempt;  // latest request, granted or refused
  bool exhausted = false;
  std::uint8_t attempts = 0;
};

// Silence and dead-air bookkeeping of the microphone.
struct MicBoutState {
  std::optional<Instant> bout_started;  // the last bout allowed to recover
  bool bout_active = false;
  bool silence_active = false;
  bool awaiting_recovery = false;  // the user was told of a problem, not yet of its end
  bool recovery_allowed = false;
};

struct VolumeBaseline {
  std::string key;
  float volume = 0;
};

inline std::string_view track_name(CaptureTrack track) { return audio::capture_track_name(track); }

class Supervisor {
 public:
  explicit Supervisor(SupervisorContext& context)
      : ctx_(context), shared_(*context.shared), calls_(context.callbacks) {}

  void run();

 private:
  Instant now() const { return ctx_.clock->monotonic_now(); }
  bool stopping() const { return ctx_.stop->load(); }
  bool paused() const { return shared_.paused.load(); }
  // Waits for a device to settle, in slices short enough to see a stop:
  // false when the recording is stopping, and what the wait was for is
  // left undone.
  bool settle(std::chrono::nanoseconds d) {
    return common::sleep_unless(*ctx_.sleeper, d, kStopCheck, [this] { return stopping(); });
  }

  void notify(AudioNotice::Variant notice) {
    // A notice nobody will read any more is simply dropped.
    if (ctx_.notices) (void)ctx_.notices->try_send(AudioNotice{std::move(notice)});
  }

  std::vector<InputSource> list_sources() {
    return calls_.list_sources ? calls_.list_sources() : std::vector<InputSource>{};
  }
  std::optional<std::string> default_input() {
    return calls_.default_input ? calls_.default_input() : std::nullopt;
  }
  bool switch_mic(const InputSource& source) {
    return calls_.switch_mic && calls_.switch_mic(source);
  }
  bool reopen_system() { return calls_.reopen_system && calls_.reopen_system(); }
  bool restore_capture_sink() {
    return !calls_.restore_capture_sink || calls_.restore_capture_sink();
  }

  void refresh_devices() { refresh_known_devices(shared_.known_devices, list_sources()); }

  // ------------------------------------------------ loop and events (supervisor.cpp)

  void handle(const DeviceEvent& event);
  void on(const audio::DeviceAdded& e);
  void on(const audio::DeviceRemoved& e);
  void on(const audio::DefaultInputChanged&);
  void on(const audio::ProfileChanged&);
  void on(const audio::StreamDied& e);

  // ------------------------------------------------ idle work (supervisor_idle.cpp)

  struct FellBehind {
    std::uint64_t seen = 0;
    std::uint64_t told = 0;  // lost samples the user has heard of
    std::optional<Instant> notified_at;
  };

  void idle_tick();
  void check_wake();
  void check_fell_behind(const audio::TrackCounters* counters, CaptureTrack track,
                         FellBehind& state);
  void check_writes();
  void on(const audio::SystemWoke& e);
  void restart_after_wake(std::chrono::nanoseconds gap);
  void restart_streams();
  void resumed();

  // ------------------------------------------------ microphone (supervisor_mic.cpp)

  void follow_mic_choice();
  void rest_budget(RecoveryBudget& budget);
  bool check_recovery_budget(RecoveryBudget& budget, CaptureTrack track, std::string_view reason);
  void held_mic_retry();
  std::optional<bool> rebuild_listed_mic(const std::string& key);
  // Whether the enumeration lists the microphone in use.
  bool mic_listed();
  void mic_back();
  bool switched_profile_of(const std::string& key);
  void await_headset();
  void check_headset_due();
  void on(const audio::SilenceStarted& e);
  void on(const audio::SilenceEnded& e);
  void on(const audio::QuietStarted& e);
  void on(const audio::QuietEnded&);
  void on(const audio::DeadAirStarted& e);
  void on(const audio::DeadAirEnded& e);
  void allow_silence_recovery();
  void signal_back();
  void tell_mic_recovered();
  void fail_over_mic(const std::string& reason);
  std::optional<InputSource> pick_mic_candidate(const std::string& current_key,
                                                const std::vector<InputSource>& sources,
                                                bool prefer_same);
  bool switch_mic_source(const InputSource& source, const std::string& current_key);
  void mic_vanished(const std::string& removed_key);

  // ------------------------------------------------ system output (supervisor_output.cpp)

  void restart_system(const audio::StreamDeathReason& reason);
  bool reconnect_system(const std::string& reason);
  void system_back();
  void on(const audio::DefaultOutputChanged& e);
  void on(const audio::SinkInputAdded& e);

  // ------------------------------------------------ volume and mute (supervisor_volume.cpp)

  void on(const audio::VolumeChanged& e);
  bool mic_silenced_on_purpose() const;
  bool muted_lately() const;
  void on_active_mic_volume(const audio::VolumeChanged& e);
  void tell_muted_outside();
  void recheck_mute();

  SupervisorContext& ctx_;
  SupervisorShared& shared_;
  const SupervisorCallbacks& calls_;

  RecoveryBudget mic_budget_;
  RecoveryBudget system_budget_;
  MicBoutState bout_;
  std::optional<Instant> held_retry_at_;
  std::optional<VolumeBaseline> baseline_;
  // Told to the user and not yet ended: "mic-unmuted" and "mic-recovered"
  // take the warnings away.
  bool muted_outside_ = false;
  std::string muted_outside_key_;  // the microphone it was told of
  // The active mic's mute read while Tamsu's own was held (its key).
  std::optional<std::string> mute_to_recheck_;
  bool mic_gave_up_ = false;
  // The system track's budget ran out and the user was told.
  bool system_gave_up_ = false;
  bool refresh_requested_ = false;
  bool reroute_pending_ = false;
  // A wake seen while paused: both streams restart once the recording
  // resumes.
  bool restart_on_resume_ = false;
  // The recording was seen paused since the last round of idle work.
  bool pause_seen_ = false;
  Instant wake_mono_;
  std::chrono::system_clock::time_point wake_wall_;
  FellBehind mic_behind_;
  FellBehind system_behind_;
  std::uint64_t mic_failed_frames_ = 0;
  std::uint64_t system_failed_frames_ = 0;
  bool writes_failing_ = false;
  // The system track lost its device or its stream since it was last
  // rebuilt on a device that came back.
  bool system_lost_ = false;
  // Its stream died since the capture sink was last seen in place: a
  // sound server that restarted lost the sink, which is made again once
  // the server answers (idle work), and its addition rebuilds the stream.
  bool sink_check_pending_ = false;
  // The same of the microphone; and its return seen before the enumeration
  // listed it.
  bool mic_lost_ = false;
  bool mic_back_pending_ = false;
  // The microphone whose Bluetooth profile a recovery switched, until the
  // switch's removal and addition of its node have been read.
  std::optional<std::string> downshifted_key_;
  // That headset is not listed again yet: it is waited for until then, and
  // counts as gone if it is not back by then.
  std::optional<Instant> headset_due_;
  // The last idle tick that found the microphone muted; and a silence that
  // began while it was, not yet a bout.
  std::optional<Instant> muted_seen_at_;
  bool silence_while_muted_ = false;
  // The microphone in use as this thread last knew it.
  std::string mic_key_;
};

}  // namespace tamsu::recording::detail
