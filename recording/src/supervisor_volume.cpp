// The supervisor's reading of the microphone's volume and mute: Tamsu's own
// writes told from changes made outside it, a mute outside Tamsu told to
// the user and taken back, and the silence of a microphone silenced on
// purpose kept from starting a recovery.

#include <algorithm>
#include <cmath>

#include "supervisor_thread.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::recording::detail {
namespace {

constexpr std::string_view kLogTarget = "recording::supervisor";

}  // namespace

void Supervisor::on(const audio::VolumeChanged& e) {
  if (e.key.node_name == shared_.mic().key) on_active_mic_volume(e);
}

// Muted in Tamsu, or outside it and told, or its volume set to zero.
bool Supervisor::mic_silenced_on_purpose() const {
  if (shared_.mic_muted.load()) return true;
  const std::string key = shared_.mic().key;
  if (muted_outside_ && muted_outside_key_ == key) return true;
  return baseline_ && baseline_->volume < kSilentVolume && baseline_->key == key;
}

bool Supervisor::muted_lately() const {
  return mic_silenced_on_purpose() || (muted_seen_at_ && now() - *muted_seen_at_ < kUnmuteSettle);
}

void Supervisor::on_active_mic_volume(const audio::VolumeChanged& e) {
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
             "supervisor: external volume change on active mic ({:.2f}) — re-baselining", e.volume);
  if (calls_.announce_mic) calls_.announce_mic();
}

void Supervisor::tell_muted_outside() {
  TAMSU_WARN(kLogTarget, "supervisor: active mic muted outside Tamsu");
  muted_outside_ = true;
  muted_outside_key_ = shared_.mic().key;
  notify(MicMutedExternally{});
}

// A mute read while Tamsu held its own, still the mixer's last word once
// Tamsu has let go and its own writes have had their time to come back.
void Supervisor::recheck_mute() {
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

}  // namespace tamsu::recording::detail
