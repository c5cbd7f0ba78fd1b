#include "tamsu/recording/supervisor.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <tuple>
#include <utility>

#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using audio::CaptureTrack;
using audio::DeviceEvent;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view kLogTarget = "recording::supervisor";

constexpr auto kTick = 1s;                     // between rounds of idle work
constexpr auto kStopCheck = 20ms;              // longest wait before the stop flag is looked at
constexpr auto kBudgetRest = 30s;              // a budget untouched this long is fresh again
constexpr std::uint8_t kMaxAttempts = 3;       // recovery attempts per budget
constexpr auto kRecoveryPause = 500ms;         // before each recovery action
constexpr auto kDownshiftPause = 250ms;        // after a Bluetooth codec downshift
constexpr auto kHeldRetry = 15s;               // between rebuilds of a held microphone
constexpr auto kBoutSpacing = 300s;            // between silence bouts that may recover
constexpr auto kWakeGap = 5s;                  // wall time beyond monotonic time that means sleep
constexpr auto kFellBehindSpacing = 60s;       // between notices of one track falling behind
constexpr auto kUnmuteSettle = 2s;             // after a mute, before silence counts as a fault
constexpr float kSilentVolume = 0.01f;         // a microphone volume below this records nothing
constexpr std::uint64_t kCaptureRate = 16000;  // samples a second of every track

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

class ChannelEventSource final : public EventSource {
 public:
  explicit ChannelEventSource(runtime::Receiver<DeviceEvent> events) : events_(std::move(events)) {}
  Next next(std::chrono::nanoseconds timeout) override {
    auto got = events_.recv_timeout(timeout);
    if (got) return Next{Outcome::Event, std::move(*got)};
    if (got.error().kind == runtime::ErrorKind::timeout) return Next{Outcome::Timeout, {}};
    return Next{Outcome::Closed, {}};
  }

 private:
  runtime::Receiver<DeviceEvent> events_;
};

std::string_view track_name(CaptureTrack track) { return audio::capture_track_name(track); }

class Supervisor {
 public:
  explicit Supervisor(SupervisorContext& context)
      : ctx_(context), shared_(*context.shared), calls_(context.callbacks) {}

  void run() {
    refresh_devices();
    mic_key_ = shared_.mic().key;
    wake_mono_ = now();
    wake_wall_ = ctx_.clock->wall_now();
    // Idle work runs on elapsed time: a steady trickle of events must not
    // hold off the wake check, retries and rerouting.
    Instant next_idle = now() + kTick;
    // Waited without an event since the last round of idle work: the
    // round is due after a tick of it, or of the clock.
    std::chrono::nanoseconds waited{0};
    while (!stopping()) {
      follow_mic_choice();
      rest_budget(mic_budget_);
      rest_budget(system_budget_);
      // The wait is cut into short slices so that a stop is seen at once:
      // the recording's stop waits for this thread.
      const auto wait = std::clamp<std::chrono::nanoseconds>(
          std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(next_idle - now()),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(kTick) - waited),
          std::chrono::nanoseconds::zero(), kStopCheck);
      auto got = ctx_.events->next(wait);
      if (got.outcome == EventSource::Outcome::Closed) return;
      if (got.outcome == EventSource::Outcome::Event) {
        handle(*got.event);
        if (stopping()) return;
      } else {
        waited += wait;
      }
      if (now() < next_idle && waited < kTick) continue;
      idle_tick();
      next_idle = now() + kTick;
      waited = std::chrono::nanoseconds::zero();
    }
  }

 private:
  Instant now() const { return ctx_.clock->monotonic_now(); }
  bool stopping() const { return ctx_.stop->load(); }
  bool paused() const { return shared_.paused.load(); }
  void sleep(std::chrono::nanoseconds d) { ctx_.sleeper->sleep_for(d); }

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

  void refresh_devices() { refresh_known_devices(shared_.known_devices, list_sources()); }

  // The microphone in use changed without this thread: the user picked it.
  // What the one before spent or held on to says nothing of it.
  void follow_mic_choice() {
    std::string key = shared_.mic().key;
    if (key == mic_key_) return;
    mic_key_ = std::move(key);
    mic_budget_ = {};
    held_retry_at_.reset();
  }

  void rest_budget(RecoveryBudget& budget) {
    if (budget.last_attempt && now() - *budget.last_attempt >= kBudgetRest) budget = {};
  }

  // ---------------------------------------------------------------- idle work

  void idle_tick() {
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
    if (reroute_pending_) {
      reroute_pending_ = false;
      if (calls_.reroute_output) calls_.reroute_output();
    }
    if (mic_back_pending_) mic_back();
  }

  // The monotonic clock stands still while the machine sleeps; the wall
  // clock does not.
  void check_wake() {
    const Instant mono = now();
    const auto wall = ctx_.clock->wall_now();
    const auto mono_elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(mono - wake_mono_);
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
  struct FellBehind {
    std::uint64_t seen = 0;
    std::uint64_t told = 0;  // lost samples the user has heard of
    std::optional<Instant> notified_at;
  };
  void check_fell_behind(const audio::TrackCounters* counters, CaptureTrack track,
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
  void check_writes() {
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

  void held_mic_retry() {
    if (now() - *held_retry_at_ < kHeldRetry) return;
    held_retry_at_ = now();
    const std::string key = shared_.mic().key;
    if (auto issued = rebuild_listed_mic(key)) {
      TAMSU_INFO(kLogTarget, "supervisor: held-mic retry rebuild {}",
                 *issued ? "issued" : "failed");
      return;
    }
    TAMSU_WARN(kLogTarget, "supervisor: held-mic retry — '{}' not enumerable, waiting", key);
  }

  // The microphone rebuilt on the source listed under `key`: whether the
  // rebuild was issued, or none when no such source is listed.
  std::optional<bool> rebuild_listed_mic(const std::string& key) {
    for (const InputSource& source : list_sources()) {
      if (source.key == key) return switch_mic_source(source, key);
    }
    return std::nullopt;
  }

  // The microphone the recording lost is there again: the attempts spent
  // while it was gone say nothing of it now, so its stream is rebuilt on
  // it with a fresh budget, once the enumeration lists it (this event, or
  // a later tick). Without this a microphone away for longer than its
  // attempts last would leave the track silent until a held retry that
  // never comes.
  void mic_back() {
    const std::string key = shared_.mic().key;
    mic_budget_ = {};
    held_retry_at_.reset();
    auto issued = rebuild_listed_mic(key);
    if (!issued) return;
    mic_back_pending_ = false;
    mic_lost_ = false;
    TAMSU_WARN(kLogTarget, "supervisor: mic '{}' is back — rebuild {}", key,
               *issued ? "issued" : "failed");
  }

  // ---------------------------------------------------------------- events

  void handle(const DeviceEvent& event) {
    if (std::holds_alternative<audio::VolumeChanged>(event.value)) {
      TAMSU_DEBUG(kLogTarget, "supervisor: {}", event);
    } else {
      TAMSU_INFO(kLogTarget, "supervisor: {}", event);
    }
    std::visit([this](const auto& e) { on(e); }, event.value);
  }

  void on(const audio::DeviceAdded& e) {
    // The profile switch is over once the headset is added again.
    if (downshifted_key_ == e.key.node_name) downshifted_key_.reset();
    if (!shared_.known_devices.contains(e.key.node_name)) {
      shared_.known_devices.insert(e.key.node_name, KnownDevice{std::nullopt, e.kind});
    }
    refresh_requested_ = true;
    if (system_lost_ && !ctx_.system_source_key.empty() &&
        e.key.node_name == ctx_.system_source_key) {
      system_back();
    }
    if (mic_lost_ && e.key.node_name == shared_.mic().key) {
      mic_back_pending_ = true;
      // A device just added settles its links first, as after a death.
      sleep(kRecoveryPause);
      mic_back();
    }
  }

  void on(const audio::DeviceRemoved& e) {
    shared_.known_devices.remove(e.key.node_name);
    refresh_requested_ = true;
    if (!ctx_.system_source_key.empty() && e.key.node_name == ctx_.system_source_key)
      system_lost_ = true;
    if (e.key.node_name == shared_.mic().key) mic_back_pending_ = false;
    if (e.key.node_name == shared_.mic().key && !paused()) {
      mic_lost_ = true;
      if (switched_profile_of(e.key.node_name)) return;
      mic_vanished(e.key.node_name);
    }
  }

  // A downshift's profile switch takes the headset's node away and lists a
  // new one under its name, so its removal is read after the recovery that
  // asked for it. That is no headset gone: it is rebuilt on its new node,
  // and only a headset not listed again counts as vanished.
  bool switched_profile_of(const std::string& key) {
    if (downshifted_key_ != key) return false;
    downshifted_key_.reset();
    const std::optional<bool> issued = rebuild_listed_mic(key);
    if (!issued || !*issued) return false;
    TAMSU_INFO(kLogTarget, "supervisor: '{}' listed again after its profile switch — rebuilt", key);
    return true;
  }

  void on(const audio::DefaultInputChanged&) {}

  void on(const audio::DefaultOutputChanged& e) {
    if (!ctx_.aec_forced) {
      const bool engaged = e.output_class != audio::OutputClass::Headphone;
      const bool was = shared_.live_aec_engaged.exchange(engaged);
      if (engaged) shared_.speakers_routed.store(true);
      if (was != engaged) {
        TAMSU_INFO(kLogTarget, "supervisor: live AEC {} (default output now {})",
                   engaged ? "engaged" : "disengaged", audio::output_class_name(e.output_class));
      }
    }
    reroute_pending_ = true;
  }

  void on(const audio::ProfileChanged&) { refresh_requested_ = true; }

  void on(const audio::VolumeChanged& e) {
    if (e.key.node_name == shared_.mic().key) on_active_mic_volume(e);
  }

  void on(const audio::StreamDied& e) {
    if (paused()) return;
    if (e.track == CaptureTrack::Mic) {
      mic_lost_ = true;
      fail_over_mic(audio::debug_string(e.reason));
    } else {
      system_lost_ = true;
      restart_system(e.reason);
    }
  }

  void on(const audio::SilenceStarted& e) {
    if (e.track != CaptureTrack::Mic) return;
    bout_.silence_active = true;
    // Not a microphone to rebuild or replace: another one would record the
    // user, who muted this one.
    if (muted_lately()) {
      silence_while_muted_ = true;
      return;
    }
    if (!bout_.bout_active) allow_silence_recovery();
  }

  void on(const audio::SilenceEnded& e) {
    if (e.track != CaptureTrack::Mic) return;
    bout_.silence_active = false;
    silence_while_muted_ = false;
    signal_back();
  }

  void on(const audio::QuietStarted& e) {
    if (e.track != CaptureTrack::Mic) return;
    if (!bout_.bout_active && !shared_.voice_processed.load()) notify(MicVeryQuiet{});
  }

  void on(const audio::QuietEnded&) {}

  void on(const audio::DeadAirStarted& e) {
    if (e.track != CaptureTrack::Mic || bout_.bout_active) return;
    allow_silence_recovery();
    bout_.awaiting_recovery = true;
    notify(MicDeadAir{});
  }

  void on(const audio::DeadAirEnded& e) {
    if (e.track != CaptureTrack::Mic || bout_.silence_active) return;
    signal_back();
  }

  void on(const audio::SinkInputAdded& e) {
    if (calls_.route_stream) calls_.route_stream(e.stream_id);
  }

  void on(const audio::SystemWoke& e) { restart_after_wake(e.gap); }

  // ---------------------------------------------------------------- volume

  // Muted in Tamsu, or outside it and told, or its volume set to zero.
  bool mic_silenced_on_purpose() const {
    if (shared_.mic_muted.load()) return true;
    const std::string key = shared_.mic().key;
    if (muted_outside_ && muted_outside_key_ == key) return true;
    return baseline_ && baseline_->volume < kSilentVolume && baseline_->key == key;
  }
  bool muted_lately() const {
    return mic_silenced_on_purpose() || (muted_seen_at_ && now() - *muted_seen_at_ < kUnmuteSettle);
  }

  void on_active_mic_volume(const audio::VolumeChanged& e) {
    const std::string& key = e.key.node_name;
    if (!e.muted) mute_to_recheck_.reset();
    if (!e.muted && muted_outside_) {
      muted_outside_ = false;
      TAMSU_INFO(kLogTarget, "supervisor: active mic unmuted");
      notify(MicUnmuted{});
    }
    if (auto node = shared_.known_devices.node_id_of(key)) {
      const auto since_start =
          std::chrono::duration_cast<std::chrono::milliseconds>(now() - ctx_.started_at);
      const std::uint64_t now_ms =
          since_start.count() < 0 ? 0 : static_cast<std::uint64_t>(since_start.count());
      if (is_own_volume_write(shared_.own_volume_writes.snapshot(), *node, now_ms, e.volume,
                              e.muted)) {
        baseline_ = VolumeBaseline{key, e.volume};
        return;
      }
    }
    if (e.muted) {
      // While the user has it muted in Tamsu, the mixer's mute is ours. But
      // Tamsu's unmute may still be under way: a mute made outside in the
      // meantime would have no later event, so it is looked at again once
      // that unmute is done (recheck_mute).
      if (shared_.mic_muted.load()) {
        mute_to_recheck_ = key;
        return;
      }
      tell_muted_outside();
      return;
    }
    if (baseline_ && baseline_->key == key &&
        std::fabs(e.volume - baseline_->volume) < kExternalVolumeDeadband) {
      TAMSU_DEBUG(kLogTarget,
                  "supervisor: external volume change on active mic ({:.2f}) within deadband of "
                  "baseline ({:.2f}) — ignored",
                  e.volume, baseline_->volume);
      return;
    }
    baseline_ = VolumeBaseline{key, e.volume};
    TAMSU_INFO(kLogTarget,
               "supervisor: external volume change on active mic ({:.2f}) — re-baselining",
               e.volume);
    if (calls_.announce_mic) calls_.announce_mic();
  }

  void tell_muted_outside() {
    TAMSU_WARN(kLogTarget, "supervisor: active mic muted outside Tamsu");
    muted_outside_ = true;
    muted_outside_key_ = shared_.mic().key;
    notify(MicMutedExternally{});
  }

  // A mute read while Tamsu held its own, still the mixer's last word once
  // Tamsu has let go and its own writes have had their time to come back.
  void recheck_mute() {
    if (!mute_to_recheck_ || shared_.mic_muted.load()) return;
    const CurrentMic mic = shared_.mic();
    if (*mute_to_recheck_ != mic.key) {
      mute_to_recheck_.reset();
      return;
    }
    const auto since_start =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - ctx_.started_at);
    const std::uint64_t now_ms =
        since_start.count() < 0 ? 0 : static_cast<std::uint64_t>(since_start.count());
    for (const OwnVolumeWrite& write : shared_.own_volume_writes.snapshot()) {
      if (write.node_id == mic.node_id &&
          now_ms - std::min(now_ms, write.at_ms) <= kOwnVolumeWriteWindowMs)
        return;
    }
    mute_to_recheck_.reset();
    if (!muted_outside_) tell_muted_outside();
  }

  // ---------------------------------------------------------------- budgets

  bool check_recovery_budget(RecoveryBudget& budget, CaptureTrack track, std::string_view reason) {
    budget.last_attempt = now();
    if (budget.exhausted) return false;
    if (budget.attempts < kMaxAttempts) {
      ++budget.attempts;
      return true;
    }
    budget.exhausted = true;
    TAMSU_ERROR(kLogTarget, "supervisor: {} recovery budget exhausted ({})", track_name(track),
                reason);
    if (track == CaptureTrack::Mic) mic_gave_up_ = true;
    notify(ReconnectFailed{track});
    return false;
  }

  // ---------------------------------------------------------------- system track

  void restart_system(const audio::StreamDeathReason& reason) {
    const std::string text = audio::debug_string(reason);
    if (!check_recovery_budget(system_budget_, CaptureTrack::System, text)) return;
    sleep(kRecoveryPause);
    const bool ok = reopen_system();
    TAMSU_WARN(kLogTarget, "supervisor: System died ({}) — reconnect attempt {} {}", text,
               system_budget_.attempts, ok ? "succeeded" : "failed");
  }

  // The device the system track records from is there again after it went
  // or its stream died: the restarts spent while it was gone say nothing of
  // it now, so the stream is rebuilt on it with a fresh budget. Without
  // this a device that comes back after three failed restarts would leave
  // the track silent for the rest of the recording.
  void system_back() {
    system_lost_ = false;
    system_budget_ = {};
    sleep(kRecoveryPause);
    const bool ok = reopen_system();
    TAMSU_WARN(kLogTarget, "supervisor: system source '{}' is back — reopen {}",
               ctx_.system_source_key, ok ? "issued" : "failed");
  }

  void restart_after_wake(std::chrono::nanoseconds gap) {
    TAMSU_WARN(kLogTarget, "supervisor: system woke after a {:.0f}s gap — restarting streams",
               std::chrono::duration<double>(gap).count());
    mic_budget_ = {};
    system_budget_ = {};
    held_retry_at_.reset();
    bout_.bout_started.reset();
    refresh_requested_ = true;
    if (paused()) return;
    const std::string key = shared_.mic().key;
    if (auto candidate = pick_mic_candidate(key, list_sources(), true)) {
      const bool ok = switch_mic_source(*candidate, key);
      TAMSU_INFO(kLogTarget, "supervisor: post-wake mic restart {}", ok ? "ok" : "failed");
    }
    const bool reopened = reopen_system();
    TAMSU_INFO(kLogTarget, "supervisor: post-wake system reopen {}", reopened ? "ok" : "failed");
  }

  // ---------------------------------------------------------------- microphone

  void allow_silence_recovery() {
    bout_.bout_active = true;
    if (!bout_.bout_started) {
      bout_.recovery_allowed = true;
      bout_.bout_started = now();
      return;
    }
    bout_.recovery_allowed = now() - *bout_.bout_started >= kBoutSpacing;
    if (bout_.recovery_allowed) {
      bout_.bout_started = now();
    } else {
      TAMSU_WARN(kLogTarget,
                 "supervisor: mic silence recovery suppressed — previous bout too recent");
    }
  }

  void signal_back() {
    bout_.bout_active = false;
    mic_budget_ = {};
    held_retry_at_.reset();
    // A warning on screen, the held mic's or the given-up reconnect's,
    // leaves once the signal is back.
    if (bout_.awaiting_recovery || mic_gave_up_) {
      bout_.awaiting_recovery = false;
      mic_gave_up_ = false;
      TAMSU_INFO(kLogTarget, "supervisor: held mic recovered — signal is back");
      notify(MicRecovered{});
    }
  }

  void fail_over_mic(const std::string& reason) {
    if (held_retry_at_ || paused()) return;
    if (!check_recovery_budget(mic_budget_, CaptureTrack::Mic, reason)) return;
    sleep(kRecoveryPause);
    const std::uint8_t attempt = mic_budget_.attempts;
    const std::string key = shared_.mic().key;
    if (calls_.downshift_bt_mic_codec) {
      auto downshifted = calls_.downshift_bt_mic_codec(key);
      if (!downshifted) {
        TAMSU_WARN(kLogTarget, "supervisor: codec downshift failed: {}", downshifted.error());
      } else if (*downshifted) {
        downshifted_key_ = key;
        if (auto stem = calls_.bluez_device_stem ? calls_.bluez_device_stem(key) : std::nullopt) {
          notify(CodecDownshifted{*stem});
        }
        sleep(kDownshiftPause);
      }
    }
    const std::vector<InputSource> sources = list_sources();
    // Attempts 1 and 2 rebuild the same microphone while it is listed; the
    // third looks for another one.
    std::optional<InputSource> candidate = pick_mic_candidate(key, sources, attempt < kMaxAttempts);
    if (attempt >= kMaxAttempts && !candidate) {
      held_retry_at_ = now();
      TAMSU_WARN(
          kLogTarget,
          "supervisor: no physical mic to fail over to — staying on '{}', retrying every {}s", key,
          std::chrono::seconds(kHeldRetry).count());
      bout_.awaiting_recovery = true;
      notify(MicRetrying{});
      for (const InputSource& source : sources) {
        if (source.key == key) {
          candidate = source;
          break;
        }
      }
    }
    const bool issued = candidate && switch_mic_source(*candidate, key);
    TAMSU_WARN(kLogTarget, "supervisor: mic recovery ({}) attempt {} {}", reason, attempt,
               issued ? "issued" : "failed");
  }

  std::optional<InputSource> pick_mic_candidate(const std::string& current_key,
                                                const std::vector<InputSource>& sources,
                                                bool prefer_same) {
    auto as_mic = [](InputSource source) {
      source.kind = audio::DeviceKind::Mic;
      source.excluded = false;
      return source;
    };
    if (prefer_same) {
      for (const InputSource& source : sources) {
        if (source.key == current_key) return as_mic(source);
      }
    }
    const std::optional<std::string> previous = shared_.mic().previous_key;
    const std::optional<std::string> fallback = default_input();
    auto eligible = [&](const InputSource& source) {
      return source.kind == audio::DeviceKind::Mic && !source.excluded && source.key != current_key;
    };
    for (const std::optional<std::string>& wanted : {previous, fallback}) {
      if (!wanted) continue;
      for (const InputSource& source : sources) {
        if (eligible(source) && source.key == *wanted) return as_mic(source);
      }
    }
    for (const InputSource& source : sources) {
      if (eligible(source)) return as_mic(source);
    }
    return std::nullopt;
  }

  bool switch_mic_source(const InputSource& source, const std::string& current_key) {
    const bool changed = source.key != current_key;
    if (!switch_mic(source)) return false;
    // Capture records from a source that is there: nothing is lost now.
    mic_lost_ = false;
    mic_back_pending_ = false;
    {
      std::lock_guard lock(shared_.current_mic_mutex);
      if (changed) shared_.current_mic.previous_key = current_key;
      shared_.current_mic.node_id = source.node_id;
      shared_.current_mic.key = source.key;
    }
    mic_key_ = source.key;
    if (changed) notify(MicFailedOver{source.description, source.node_id});
    return true;
  }

  void mic_vanished(const std::string& removed_key) {
    if (auto candidate = pick_mic_candidate(removed_key, list_sources(), false)) {
      if (switch_mic_source(*candidate, removed_key)) {
        TAMSU_WARN(kLogTarget, "supervisor: active mic '{}' vanished — failed over to '{}'",
                   removed_key, candidate->description);
        return;
      }
    }
    mic_gave_up_ = true;
    notify(ReconnectFailed{CaptureTrack::Mic});
  }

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
  bool refresh_requested_ = false;
  bool reroute_pending_ = false;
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
  // The same of the microphone; and its return seen before the enumeration
  // listed it.
  bool mic_lost_ = false;
  bool mic_back_pending_ = false;
  // The microphone whose Bluetooth profile a recovery switched, until the
  // switch's removal and addition of its node have been read.
  std::optional<std::string> downshifted_key_;
  // The last idle tick that found the microphone muted; and a silence that
  // began while it was, not yet a bout.
  std::optional<Instant> muted_seen_at_;
  bool silence_while_muted_ = false;
  // The microphone in use as this thread last knew it.
  std::string mic_key_;
};

}  // namespace

// ---------------------------------------------------------------- shared records

std::optional<std::uint32_t> KnownDevices::node_id_of(std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto found = devices_.find(key);
  if (found == devices_.end()) return std::nullopt;
  return found->second.node_id;
}

bool KnownDevices::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return devices_.find(key) != devices_.end();
}

void KnownDevices::insert(const std::string& key, KnownDevice device) {
  std::unique_lock lock(mutex_);
  devices_.insert_or_assign(key, device);
}

void KnownDevices::remove(std::string_view key) {
  std::unique_lock lock(mutex_);
  if (auto found = devices_.find(key); found != devices_.end()) devices_.erase(found);
}

std::map<std::string, KnownDevice, std::less<>> KnownDevices::snapshot() const {
  std::shared_lock lock(mutex_);
  return devices_;
}

void refresh_known_devices(KnownDevices& known, const std::vector<InputSource>& sources) {
  for (const InputSource& source : sources) {
    known.insert(source.key, KnownDevice{source.node_id, source.kind});
  }
}

void OwnVolumeWrites::append(OwnVolumeWrite write) {
  std::lock_guard lock(mutex_);
  const std::uint64_t newest = write.at_ms;
  writes_.push_back(write);
  while (!writes_.empty() && newest > writes_.front().at_ms &&
         newest - writes_.front().at_ms > kOwnVolumeWriteWindowMs) {
    writes_.pop_front();
  }
}

std::deque<OwnVolumeWrite> OwnVolumeWrites::snapshot() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool is_own_volume_write(const std::deque<OwnVolumeWrite>& writes, std::uint32_t node_id,
                         std::uint64_t now_ms, float volume, bool muted) {
  const OwnVolumeWrite* latest = nullptr;
  for (const OwnVolumeWrite& write : writes) {
    const std::uint64_t age = now_ms > write.at_ms ? now_ms - write.at_ms : 0;
    if (write.node_id != node_id || age > kOwnVolumeWriteWindowMs) continue;
    if (latest == nullptr || write.at_ms >= latest->at_ms) latest = &write;
    if (!muted && !write.muted && std::fabs(write.volume - volume) < kOwnVolumeTolerance)
      return true;
  }
  // A mute is Tamsu's own only while its last write left the mic muted: a
  // mute read after Tamsu's own unmute was made elsewhere.
  return muted && latest != nullptr && latest->muted;
}

CurrentMic SupervisorShared::mic() const {
  std::lock_guard lock(current_mic_mutex);
  return current_mic;
}

// ---------------------------------------------------------------- the thread

std::unique_ptr<EventSource> channel_event_source(runtime::Receiver<DeviceEvent> events) {
  return std::make_unique<ChannelEventSource>(std::move(events));
}

void supervisor_main(SupervisorContext context) {
  // Nothing may leave the thread; a supervisor that fails leaves the
  // recording running unsupervised.
  try {
    Supervisor(context).run();
  } catch (const std::exception& error) {
    TAMSU_ERROR(kLogTarget, "supervisor: stopped by an error ({}); recording unsupervised",
                error.what());
  } catch (...) {
    TAMSU_ERROR(kLogTarget, "supervisor: stopped by an error; recording unsupervised");
  }
}

SupervisorHandle& SupervisorHandle::operator=(SupervisorHandle&& other) noexcept {
  if (this != &other) {
    stop();
    notices_ = std::move(other.notices_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void SupervisorHandle::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

SupervisorHandle spawn_supervisor(SupervisorContext context,
                                  runtime::Sender<AudioNotice> notice_sender,
                                  runtime::Receiver<AudioNotice> notice_receiver) {
  SupervisorHandle handle;
  handle.notices_ = std::move(notice_receiver);
  handle.stop_ = context.stop;
  context.notices = std::move(notice_sender);
  try {
    handle.thread_ = std::thread([context = std::move(context)]() mutable {
      runtime::set_current_thread_name("tamsu-supervisor");
      supervisor_main(std::move(context));
    });
  } catch (const std::system_error& error) {
    TAMSU_WARN(kLogTarget, "spawn supervisor thread failed ({}); recording goes on unsupervised",
               error.what());
  }
  return handle;
}

}  // namespace tamsu::recording
