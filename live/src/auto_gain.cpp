// The microphone auto-gain: the first stage of the microphone frames. It
// stamps them, reports the level, and moves the device volume (never the
// samples) out of clipping and slowly back, within what it found at the
// start. Every volume it sets is logged as its own, so the supervisor does
// not take it for the user's.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "stages.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/supervisor.hpp"
#include "tamsu/records/live_event.hpp"

namespace tamsu::live {

boost::asio::awaitable<std::optional<float>> VolumeIo::read(std::uint32_t node) const {
  if (!get) co_return std::nullopt;
  if (blocking == nullptr) co_return get(node);
  auto job = blocking->spawn_blocking([fn = get, node] { return fn(node); });
  auto waiting = job.result();
  auto done = co_await std::move(waiting);
  if (!done) co_return std::nullopt;
  co_return *done;
}

namespace {

boost::asio::awaitable<bool> call_volume_setter(const std::function<bool(std::uint32_t, float)>& fn,
                                                runtime::Runtime* blocking, std::uint32_t node,
                                                float volume) {
  if (!fn) co_return false;
  if (blocking == nullptr) co_return fn(node, volume);
  auto job = blocking->spawn_blocking([fn, node, volume] { return fn(node, volume); });
  auto waiting = job.result();
  auto done = co_await std::move(waiting);
  co_return done&&* done;
}

}  // namespace

boost::asio::awaitable<bool> VolumeIo::write(std::uint32_t node, float volume) const {
  auto writing = call_volume_setter(set, blocking, node, volume);
  co_return co_await std::move(writing);
}

boost::asio::awaitable<bool> VolumeIo::put_back(std::uint32_t node, float volume) const {
  auto writing = call_volume_setter(restore ? restore : set, blocking, node, volume);
  co_return co_await std::move(writing);
}

MicAutoGain::MicAutoGain(AutoGainContext context) : c_(std::move(context)) {
  // The first report is due 80 ms after the start.
  last_report_ms_ = 0;
}

std::uint32_t MicAutoGain::resolve_node() const {
  if (c_.shared) {
    if (auto id = c_.shared->known_devices.node_id_of(c_.node_name)) return *id;
  }
  return c_.node_id;
}

void MicAutoGain::record_change(std::uint32_t node, float gain) {
  if (!c_.shared) return;
  c_.shared->own_volume_writes.append({node, gain, c_.clock.since_start()});
}

void MicAutoGain::gave_back(std::uint32_t node) {
  record_change(node, found_gain_);
  if (!c_.shared) return;
  // Muted in Tamsu, the node is given back at the unmute the volume the
  // mute found on it, which was this stage's own; the user's is the one
  // put back now.
  std::lock_guard lock(c_.shared->muted_mic_mutex);
  recording::MutedMic& held = c_.shared->muted_mic;
  if (held.node != 0 && held.node == node && held.volume) held.volume = found_gain_;
}

boost::asio::awaitable<void> MicAutoGain::restore_found(bool on_stop) {
  if (!read_ok_ || !adjusted_) co_return;
  const std::uint32_t node = resolve_node();
  auto writing = c_.volume.put_back(node, found_gain_);
  if (!co_await std::move(writing)) co_return;
  gave_back(node);
  if (on_stop)
    TAMSU_INFO(kPipelineTarget, "mic auto-gain: restored input gain to {:.2f} on stop",
               found_gain_);
}

boost::asio::awaitable<void> MicAutoGain::baseline() {
  auto reading = c_.volume.read(c_.node_id);
  const std::optional<float> read = co_await std::move(reading);
  float volume = read.value_or(1.0f);
  bool capped = false;
  if (volume > kStartGainCap) {
    auto writing = c_.volume.write(c_.node_id, kStartGainCap);
    if (co_await std::move(writing)) {
      TAMSU_INFO(kPipelineTarget,
                 "mic auto-gain: input gain {:.2f} at start exceeds {:.2f} — capped to avoid "
                 "opening clip",
                 volume, kStartGainCap);
      capped = true;
      record_change(c_.node_id, kStartGainCap);
    }
  }
  const float start = std::clamp(capped ? kStartGainCap : volume, 0.0f, 1.0f);
  controller_.emplace(start, start);
  read_ok_ = read.has_value();
  found_gain_ = volume;
  adjusted_ = capped;
  last_applied_gain_ = start;
}

boost::asio::awaitable<void> MicAutoGain::on_frame(recording::CapturedFrame frame) {
  const std::uint64_t t = c_.clock.stamp();
  stamp_frame(*c_.activity, frame.content(), t);

  if (t >= last_report_ms_ + kMicLevelIntervalMs) {
    last_report_ms_ = t;
    const float peak = static_cast<float>(block_peak(frame.content())) / 32768.0f;
    (void)c_.app_events.try_send({"recording:mic-level", records::mic_level_payload(peak)});
  }

  const bool voice_processed = c_.shared && c_.shared->voice_processed.load();
  // A muted microphone delivers zeros: judged clean, it would be raised
  // for nothing, and a volume set now would fight the mute.
  const bool muted = c_.shared && c_.shared->mic_muted.load();
  if (voice_processed) {
    if (read_ok_ && adjusted_) {
      const std::uint32_t node = resolve_node();
      auto writing = c_.volume.put_back(node, found_gain_);
      if (co_await std::move(writing)) {
        gave_back(node);
        TAMSU_INFO(kPipelineTarget,
                   "mic auto-gain: OS voice processing owns the level — restored input gain to "
                   "{:.2f}",
                   found_gain_);
      }
    }
    read_ok_ = false;
    adjusted_ = false;
    controller_.reset();
  } else if (!muted) {
    if (!controller_) {
      auto starting = baseline();
      co_await std::move(starting);
    }
    const std::uint64_t now = c_.clock.since_start();
    // Frames that stopped (a pause, a stall) or were not judged (a mute)
    // were not heard: the windows and the clean run start again, with the
    // gain as it stands.
    if (now > last_judged_ms_ + audio::MicGainController::kWindowMs)
      controller_.emplace(controller_->gain(), controller_->ceiling());
    last_judged_ms_ = now;
    if (auto gain = controller_->observe(frame.content(), now)) {
      c_.node_id = resolve_node();
      auto writing = c_.volume.write(c_.node_id, *gain);
      if (co_await std::move(writing)) {
        record_change(c_.node_id, *gain);
        adjusted_ = true;
        if (*gain > last_applied_gain_) {
          TAMSU_INFO(kPipelineTarget, "mic clean — raised input gain to {:.2f}", *gain);
        } else {
          TAMSU_INFO(kPipelineTarget, "mic clipping — lowered input gain to {:.2f}", *gain);
        }
      }
      last_applied_gain_ = *gain;
    }
  }
  if (c_.next) (void)c_.next->try_send(std::move(frame));
}

boost::asio::awaitable<void> MicAutoGain::on_switch(recording::MicChange change) {
  if (c_.activity) c_.activity->last_frame_ms.store(c_.clock.stamp());
  // Under a mute too: the mute is the node's own flag, which a volume
  // leaves standing, and a switch gives the old microphone back by lifting
  // only the flag. The volume the mute read was this stage's.
  bool set_outside = false;
  if (change.id == c_.node_name && read_ok_ && adjusted_) {
    // The microphone in use, announced again: rebuilt, or its level set
    // outside Tamsu. That level is the user's, and the next baseline
    // takes it as found instead of having it overwritten.
    auto reading = c_.volume.read(resolve_node());
    const std::optional<float> now = co_await std::move(reading);
    set_outside = now && std::fabs(*now - last_applied_gain_) >= recording::kExternalVolumeDeadband;
  }
  if (!set_outside) {
    auto restoring = restore_found(false);
    co_await std::move(restoring);
  }
  c_.node_name = change.id;
  std::optional<std::uint32_t> known;
  if (c_.shared) known = c_.shared->known_devices.node_id_of(c_.node_name);
  c_.node_id = known.value_or(static_cast<std::uint32_t>(change.node));
  read_ok_ = false;
  adjusted_ = false;
  controller_.reset();
  TAMSU_INFO(kPipelineTarget, "mic auto-gain: re-baselined to switched mic {}", c_.node_id);
}

boost::asio::awaitable<void> MicAutoGain::on_end() {
  // Also under a mute: the mute is the node's own flag, which a volume
  // leaves standing, and the stop's unmute lifts only the flag. The volume
  // the mute read was this stage's, not the user's.
  auto restoring = restore_found(true);
  co_await std::move(restoring);
  c_.next.reset();
}

boost::asio::awaitable<void> run_mic_auto_gain(
    runtime::Receiver<recording::CapturedFrame> frames,
    runtime::Receiver<recording::MicChange> switches, std::shared_ptr<MicAutoGain> stage,
    [[maybe_unused]] runtime::Sender<std::monostate> done, runtime::CancellationToken token) {
  bool switches_open = true;
  for (;;) {
    if (switches_open) {
      std::optional<recording::MicChange> newest;
      for (;;) {
        auto next = switches.try_recv();
        if (!next) {
          if (next.error().kind == runtime::ErrorKind::closed) switches_open = false;
          break;
        }
        newest = std::move(*next);
      }
      if (newest) {
        auto switching = stage->on_switch(std::move(*newest));
        co_await std::move(switching);
      }
    }
    // Bounded, so a switch notice is taken even while no frame comes.
    auto receiving = frames.recv_for(std::chrono::milliseconds(100), token);
    auto frame = co_await std::move(receiving);
    if (!frame) {
      if (frame.error().kind == runtime::ErrorKind::timeout) continue;
      if (frame.error().kind == runtime::ErrorKind::closed) {
        auto ending = stage->on_end();
        co_await std::move(ending);
      }
      break;
    }
    auto handling = stage->on_frame(std::move(*frame));
    co_await std::move(handling);
  }
}

}  // namespace tamsu::live
