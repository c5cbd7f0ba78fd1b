// The supervisor's idle work, a round once a second of elapsed time: wake
// from sleep and the restart of both streams after it, a track's capture
// falling behind, track files refusing their frames, the device list asked
// for again, the held microphone's retries and the recovery of a silence
// that outlived a mute, and the reroute a default output change asked for.

#include <algorithm>
#include <tuple>

#include "supervisor_thread.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::recording::detail {
namespace {

constexpr std::string_view kLogTarget = "recording::supervisor";

}  // namespace

void Supervisor::idle_tick() {
  check_wake();
  check_fell_behind(ctx_.mic_counters.get(), CaptureTrack::Mic, mic_behind_);
  check_fell_behind(ctx_.system_counters.get(), CaptureTrack::System, system_behind_);
  check_writes();
  recheck_mute();
  if (refresh_requested_) {
    refresh_requested_ = false;
    refresh_devices();
  }
  if (mic_silenced_on_purpose()) muted_seen_at_ = now();
  if (pause_seen_ && !paused()) {
    pause_seen_ = false;
    resumed();
  }
  if (!paused()) {
    if (muted_lately()) {
      // A muted microphone is silent by the user's will: nothing to rebuild.
    } else if (held_retry_at_) {
      held_mic_retry();
    } else if (bout_.bout_active && bout_.recovery_allowed) {
      fail_over_mic("silent while streaming");
    } else if (silence_while_muted_) {
      // Unmuted and still silent: that silence is the microphone's own.
      silence_while_muted_ = false;
      if (!bout_.bout_active) allow_silence_recovery();
    }
  }
  if (sink_check_pending_ && !paused()) sink_check_pending_ = !restore_capture_sink();
  if (reroute_pending_) {
    reroute_pending_ = false;
    if (calls_.reroute_output) calls_.reroute_output();
  }
  if (mic_back_pending_ && !paused()) mic_back();
  check_headset_due();
}

// The monotonic clock stands still while the machine sleeps; the wall
// clock does not.
void Supervisor::check_wake() {
  const Instant mono = now();
  const auto wall = ctx_.clock->wall_now();
  const auto mono_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(mono - wake_mono_);
  auto wall_elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - wake_wall_);
  if (wall_elapsed < std::chrono::nanoseconds::zero()) wall_elapsed = mono_elapsed;
  wake_mono_ = mono;
  wake_wall_ = wall;
  const auto gap = wall_elapsed - mono_elapsed;
  if (std::chrono::duration_cast<std::chrono::seconds>(gap) >= kWakeGap) {
    handle(DeviceEvent{audio::SystemWoke{gap}});
  }
}

// The writer has already written the lost span as silence and warned;
// the user hears of it here, once per episode rather than per drain.
void Supervisor::check_fell_behind(const audio::TrackCounters* counters, CaptureTrack track,
                                   FellBehind& state) {
  if (counters == nullptr) return;
  const std::uint64_t lost = counters->overflow_samples.load();
  if (lost == state.seen) return;
  state.seen = lost;
  if (state.notified_at && now() - *state.notified_at < kFellBehindSpacing) return;
  state.notified_at = now();
  // All that was lost since the last notice, those held back included.
  const std::uint64_t lost_ms = (lost - state.told) * 1000 / kCaptureRate;
  state.told = lost;
  notify(CaptureFellBehind{track, lost_ms});
}

// The files refuse the recording's audio (a full disk): the user hears of
// it once when the first track fails, and once when every track writes
// again.
void Supervisor::check_writes() {
  std::optional<audio::TrackWriteTrouble> first_failing;
  CaptureTrack failing_track = CaptureTrack::Mic;
  bool any_failing = false;
  for (auto [counters, track, seen] :
       {std::tuple{ctx_.mic_counters.get(), CaptureTrack::Mic, &mic_failed_frames_},
        std::tuple{ctx_.system_counters.get(), CaptureTrack::System, &system_failed_frames_}}) {
    if (counters == nullptr) continue;
    const audio::TrackWriteTrouble trouble = counters->write_trouble();
    const bool failed_since = trouble.failed_frames != *seen;
    *seen = trouble.failed_frames;
    if (!trouble.failing && !failed_since) continue;
    any_failing = true;
    if (!first_failing) {
      first_failing = trouble;
      failing_track = track;
    }
  }
  if (any_failing && !writes_failing_) {
    writes_failing_ = true;
    TAMSU_WARN(kLogTarget, "supervisor: the {} track cannot be written: {}",
               track_name(failing_track), first_failing->reason);
    notify(capture_write_failed(failing_track, *first_failing, ctx_.session_dir));
  } else if (!any_failing && writes_failing_) {
    writes_failing_ = false;
    TAMSU_INFO(kLogTarget, "supervisor: every track is written again");
    notify(CaptureWriteResumed{});
  }
}

void Supervisor::on(const audio::SystemWoke& e) { restart_after_wake(e.gap); }

void Supervisor::restart_after_wake(std::chrono::nanoseconds gap) {
  TAMSU_WARN(kLogTarget, "supervisor: system woke after a {:.0f}s gap — restarting streams",
             std::chrono::duration<double>(gap).count());
  mic_budget_ = {};
  system_budget_ = {};
  held_retry_at_.reset();
  bout_.bout_started.reset();
  refresh_requested_ = true;
  // The recording is paused over a sleep and resumed on the wake, which
  // this tick may see first: the streams are restarted once it resumes.
  restart_on_resume_ = paused();
  if (!restart_on_resume_) restart_streams();
}

// The recording resumed after a pause: a microphone unplugged during the
// pause and not back is acted on now, as it would have been while
// recording (another one takes over, or the user hears that it stopped);
// after a wake both streams restart; else a track whose reconnect was
// given up (the user is told to pause and resume) is tried again with a
// fresh budget.
void Supervisor::resumed() {
  const bool vanished = mic_lost_ && !mic_back_pending_ && !mic_gave_up_ && !mic_listed();
  if (vanished) mic_vanished(shared_.mic().key);
  if (restart_on_resume_) {
    restart_on_resume_ = false;
    restart_streams();
    return;
  }
  if (!mic_gave_up_ && !system_gave_up_) return;
  const std::vector<InputSource> sources = list_sources();
  if (mic_gave_up_ && !vanished) {
    mic_budget_ = {};
    const std::string key = shared_.mic().key;
    const auto candidate = pick_mic_candidate(key, sources, true);
    const bool rebuilt = candidate && switch_mic_source(*candidate, key);
    TAMSU_INFO(kLogTarget, "supervisor: given-up mic rebuilt at the resume — {}",
               rebuilt ? "succeeded" : "failed");
    // On another microphone its failover notice tells it.
    if (rebuilt && candidate->key == key) tell_mic_recovered();
  }
  if (system_gave_up_) {
    system_budget_ = {};
    const bool reopened = reopen_system();
    TAMSU_INFO(kLogTarget, "supervisor: given-up system stream reopened at the resume — {}",
               reopened ? "succeeded" : "failed");
    const bool listed = std::any_of(sources.begin(), sources.end(), [&](const InputSource& s) {
      return s.key == ctx_.system_source_key;
    });
    if (reopened && listed) {
      system_gave_up_ = false;
      notify(SystemAudioRecovered{});
    }
  }
}

void Supervisor::restart_streams() {
  const std::string key = shared_.mic().key;
  if (auto candidate = pick_mic_candidate(key, list_sources(), true)) {
    const bool ok = switch_mic_source(*candidate, key);
    TAMSU_INFO(kLogTarget, "supervisor: post-wake mic restart {}", ok ? "ok" : "failed");
  }
  const bool reopened = reopen_system();
  TAMSU_INFO(kLogTarget, "supervisor: post-wake system reopen {}", reopened ? "ok" : "failed");
}

}  // namespace tamsu::recording::detail
