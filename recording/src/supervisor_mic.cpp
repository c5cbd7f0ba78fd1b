// The supervisor's recovery of the microphone: the recovery budgets of both
// tracks, the microphone the user picks, held retries, a lost microphone
// that comes back or whose Bluetooth profile a recovery switched, silence,
// quiet and dead-air bouts, failover to another source and the choice of it.

#include <algorithm>
#include <utility>

#include "supervisor_thread.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::recording::detail {
namespace {

constexpr std::string_view kLogTarget = "recording::supervisor";

}  // namespace

// The microphone in use changed without this thread: the user picked it.
// What the one before spent or held on to says nothing of it, and a
// warning about that one leaves: the recording goes on on the new one.
void Supervisor::follow_mic_choice() {
  std::string key = shared_.mic().key;
  if (key == mic_key_) return;
  mic_key_ = std::move(key);
  mic_budget_ = {};
  held_retry_at_.reset();
  headset_due_.reset();
  tell_mic_recovered();
}

void Supervisor::rest_budget(RecoveryBudget& budget) {
  if (budget.last_attempt && now() - *budget.last_attempt >= kBudgetRest) budget = {};
}

bool Supervisor::check_recovery_budget(RecoveryBudget& budget, CaptureTrack track,
                                       std::string_view reason) {
  budget.last_attempt = now();
  if (budget.exhausted) return false;
  if (budget.attempts < kMaxAttempts) {
    ++budget.attempts;
    return true;
  }
  budget.exhausted = true;
  TAMSU_ERROR(kLogTarget, "supervisor: {} recovery budget exhausted ({})", track_name(track),
              reason);
  // A warning still on screen is not given twice.
  if (std::exchange(track == CaptureTrack::Mic ? mic_gave_up_ : system_gave_up_, true))
    return false;
  notify(ReconnectFailed{track});
  return false;
}

void Supervisor::held_mic_retry() {
  if (now() - *held_retry_at_ < kHeldRetry) return;
  held_retry_at_ = now();
  const std::string key = shared_.mic().key;
  if (auto rebuilt = rebuild_listed_mic(key)) {
    TAMSU_INFO(kLogTarget, "supervisor: held-mic retry rebuild {}",
               *rebuilt ? "succeeded" : "failed");
    return;
  }
  TAMSU_WARN(kLogTarget, "supervisor: held-mic retry — '{}' not enumerable, waiting", key);
}

// The microphone rebuilt on the source listed under `key`: whether capture
// built its stream there, or none when no such source is listed.
std::optional<bool> Supervisor::rebuild_listed_mic(const std::string& key) {
  for (const InputSource& source : list_sources()) {
    if (source.key == key) return switch_mic_source(source, key);
  }
  return std::nullopt;
}

bool Supervisor::mic_listed() {
  const std::string key = shared_.mic().key;
  const std::vector<InputSource> sources = list_sources();
  return std::any_of(sources.begin(), sources.end(),
                     [&](const InputSource& source) { return source.key == key; });
}

// The microphone the recording lost is there again: the attempts spent
// while it was gone say nothing of it now, so its stream is rebuilt on
// it with a fresh budget, once the enumeration lists it (this event, or
// a later tick). Without this a microphone away for longer than its
// attempts last would leave the track silent until a held retry that
// never comes.
void Supervisor::mic_back() {
  const std::string key = shared_.mic().key;
  mic_budget_ = {};
  held_retry_at_.reset();
  auto rebuilt = rebuild_listed_mic(key);
  if (!rebuilt) return;
  mic_back_pending_ = false;
  TAMSU_WARN(kLogTarget, "supervisor: mic '{}' is back — rebuild {}", key,
             *rebuilt ? "succeeded" : "failed");
  // A rebuild that failed (the server not answering yet) is the first
  // attempt of the fresh budget; the next ones follow.
  if (!*rebuilt) {
    (void)check_recovery_budget(mic_budget_, CaptureTrack::Mic, "its rebuild failed");
    fail_over_mic("its rebuild failed");
    return;
  }
  mic_lost_ = false;
  // Its frames flow again without a silence ending: the warning that it
  // was lost leaves here, or it would stay on screen to the end.
  tell_mic_recovered();
}

// A downshift's profile switch takes the headset's node away and lists a
// new one under its name, so its removal is read after the recovery that
// asked for it. That is no headset gone: it is rebuilt on its new node,
// or, not listed yet, when it is added again; only a headset not back
// within kProfileSwitchLimit counts as vanished.
bool Supervisor::switched_profile_of(const std::string& key) {
  if (downshifted_key_ != key) return false;
  downshifted_key_.reset();
  const std::optional<bool> rebuilt = rebuild_listed_mic(key);
  if (!rebuilt) {
    await_headset();
    return true;
  }
  if (!*rebuilt) return false;
  TAMSU_INFO(kLogTarget, "supervisor: '{}' listed again after its profile switch — rebuilt", key);
  return true;
}

// Its addition rebuilds it (on(DeviceAdded)); no other recovery meanwhile.
void Supervisor::await_headset() {
  mic_lost_ = true;
  if (!headset_due_) headset_due_ = now() + kProfileSwitchLimit;
}

void Supervisor::check_headset_due() {
  if (!headset_due_ || now() < *headset_due_) return;
  headset_due_.reset();
  downshifted_key_.reset();
  if (!mic_lost_ || paused()) return;
  const std::string key = shared_.mic().key;
  TAMSU_WARN(kLogTarget, "supervisor: '{}' not listed {}s after its profile switch", key,
             std::chrono::seconds(kProfileSwitchLimit).count());
  mic_vanished(key);
}

void Supervisor::on(const audio::SilenceStarted& e) {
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

void Supervisor::on(const audio::SilenceEnded& e) {
  if (e.track != CaptureTrack::Mic) return;
  bout_.silence_active = false;
  silence_while_muted_ = false;
  signal_back();
}

void Supervisor::on(const audio::QuietStarted& e) {
  if (e.track != CaptureTrack::Mic) return;
  if (!bout_.bout_active && !shared_.voice_processed.load()) notify(MicVeryQuiet{});
}

void Supervisor::on(const audio::QuietEnded&) {}

void Supervisor::on(const audio::DeadAirStarted& e) {
  if (e.track != CaptureTrack::Mic || bout_.bout_active) return;
  allow_silence_recovery();
  bout_.awaiting_recovery = true;
  notify(MicDeadAir{});
}

void Supervisor::on(const audio::DeadAirEnded& e) {
  if (e.track != CaptureTrack::Mic || bout_.silence_active) return;
  signal_back();
}

void Supervisor::allow_silence_recovery() {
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

void Supervisor::signal_back() {
  bout_.bout_active = false;
  mic_budget_ = {};
  held_retry_at_.reset();
  tell_mic_recovered();
}

// A warning on screen, the held mic's or the given-up reconnect's, leaves
// once the microphone records again.
void Supervisor::tell_mic_recovered() {
  if (!bout_.awaiting_recovery && !mic_gave_up_) return;
  bout_.awaiting_recovery = false;
  mic_gave_up_ = false;
  TAMSU_INFO(kLogTarget, "supervisor: held mic recovered — signal is back");
  notify(MicRecovered{});
}

void Supervisor::fail_over_mic(const std::string& reason) {
  if (held_retry_at_ || headset_due_ || paused()) return;
  if (!check_recovery_budget(mic_budget_, CaptureTrack::Mic, reason)) return;
  if (!settle(kRecoveryPause)) return;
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
      if (!settle(kDownshiftPause)) return;
    }
  }
  const std::vector<InputSource> sources = list_sources();
  if (downshifted_key_ == key &&
      std::none_of(sources.begin(), sources.end(),
                   [&](const InputSource& source) { return source.key == key; })) {
    // The headset's profile switch has not listed it again yet.
    await_headset();
    TAMSU_WARN(kLogTarget, "supervisor: mic recovery ({}) attempt {} waits for '{}' to be listed",
               reason, attempt, key);
    return;
  }
  // Attempts 1 and 2 rebuild the same microphone while it is listed; the
  // third looks for another one.
  std::optional<InputSource> candidate = pick_mic_candidate(key, sources, attempt < kMaxAttempts);
  if (attempt >= kMaxAttempts && !candidate) {
    held_retry_at_ = now();
    TAMSU_WARN(kLogTarget,
               "supervisor: no physical mic to fail over to — staying on '{}', retrying every {}s",
               key, std::chrono::seconds(kHeldRetry).count());
    bout_.awaiting_recovery = true;
    notify(MicRetrying{});
    for (const InputSource& source : sources) {
      if (source.key == key) {
        candidate = source;
        break;
      }
    }
  }
  const bool rebuilt = candidate && switch_mic_source(*candidate, key);
  TAMSU_WARN(kLogTarget, "supervisor: mic recovery ({}) attempt {} {}", reason, attempt,
             rebuilt ? "succeeded" : "failed");
  // Capture could not build the stream (the server not answering yet
  // after a restart): that attempt failed, and the next one follows while
  // the budget lasts. A held microphone is tried again on its own timer.
  if (candidate && !rebuilt && !held_retry_at_) fail_over_mic(reason);
}

std::optional<InputSource> Supervisor::pick_mic_candidate(const std::string& current_key,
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

bool Supervisor::switch_mic_source(const InputSource& source, const std::string& current_key) {
  const bool changed = source.key != current_key;
  if (!switch_mic(source)) return false;
  // Capture records from a source that is there: nothing is lost now.
  mic_lost_ = false;
  mic_back_pending_ = false;
  headset_due_.reset();
  {
    std::lock_guard lock(shared_.current_mic_mutex);
    if (changed) shared_.current_mic.previous_key = current_key;
    shared_.current_mic.node_id = source.node_id;
    shared_.current_mic.key = source.key;
  }
  mic_key_ = source.key;
  if (changed) notify(MicFailedOver{source.description, source.node_id});
  // The same microphone rebuilt on its listed node after it was given up
  // (unplugged and back before its removal was acted on): it records
  // again, and the warning that it stopped leaves. A held one waits for
  // its signal.
  if (!changed && !held_retry_at_ && !bout_.awaiting_recovery) tell_mic_recovered();
  return true;
}

void Supervisor::mic_vanished(const std::string& removed_key) {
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

}  // namespace tamsu::recording::detail
