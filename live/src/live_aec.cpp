#include "live_aec.hpp"

#include <algorithm>
#include <cmath>

#include "tamsu/logging/log.hpp"
#include "tamsu/logging/rate_limit.hpp"

namespace tamsu::live {
namespace {

constexpr std::size_t kFrame = audio::kAecFrameSamples;
constexpr std::uint32_t kBypassFrames = 100;
constexpr std::uint64_t kJumpSamples = 32001;
constexpr std::uint64_t kReportMs = 5000;

std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

LiveEchoCore::LiveEchoCore(LiveAecContext context, std::optional<audio::EchoCanceller> canceller)
    : c_(std::move(context)), canceller_(std::move(canceller)) {}

bool LiveEchoCore::armed_now() const {
  const bool wanted = c_.aec_wanted && c_.aec_wanted->load();
  const bool processed = c_.mic_voice_processed && c_.mic_voice_processed->load();
  return wanted && !processed;
}

std::optional<TrackAudio> LiveEchoCore::on_system_frame(std::uint64_t position,
                                                        std::uint64_t stamp_ns,
                                                        std::span<const std::int16_t> samples) {
  if (canceller_) align_.system_history().push_at_position(position, samples);
  if (stamp_ns != 0) align_.on_system_stamp(stamp_ns, position);
  reference_.push_at_position(position, samples);
  system_seen_ = true;
  const std::uint64_t end = position + samples.size();
  last_system_end_ = std::max(last_system_end_.value_or(0), end);
  return run_pass();
}

std::optional<TrackAudio> LiveEchoCore::on_mic_frame(std::uint64_t position, std::uint64_t stamp_ns,
                                                     std::span<const std::int16_t> samples) {
  if (stamp_ns != 0) {
    std::uint64_t unset = 0;
    if (c_.anchor) c_.anchor->compare_exchange_strong(unset, stamp_ns);
    align_.on_mic_stamp(stamp_ns, position);
  }
  if (mic_queue_.empty()) {
    mic_position_ = position;
  } else {
    const std::uint64_t end = mic_position_ + mic_queue_.size();
    if (position > end) {
      const std::uint64_t gap = position - end;
      if (gap >= kJumpSamples) {
        TAMSU_WARN(kTarget, "live AEC: mic stream jumped {} samples — resynced", gap);
        mic_queue_.clear();
        mic_position_ = position;
      } else {
        mic_queue_.insert(mic_queue_.end(), gap, 0);
      }
    }
  }
  mic_queue_.insert(mic_queue_.end(), samples.begin(), samples.end());
  return run_pass();
}

void LiveEchoCore::log_state(bool live) {
  if (live != last_seen_state_) {
    last_seen_state_ = live;
    if (flips_ < UINT32_MAX) ++flips_;
  }
  if (live == logged_state_) return;
  if (state_log_position_ &&
      mic_position_ < *state_log_position_ + log::kMicWarningIntervalSamples) {
    return;
  }
  logged_state_ = live;
  state_log_position_ = mic_position_;
  const std::uint64_t suppressed = flips_ > 0 ? flips_ - 1 : 0;
  flips_ = 0;
  const std::string suffix = log::similar_suppressed_suffix(suppressed);
  if (live) {
    TAMSU_INFO(kTarget, "live AEC: engaged — far-end reference live{}", suffix);
  } else {
    TAMSU_INFO(kTarget,
               "live AEC: bypassed — no far-end reference for 1 s, mic passes through "
               "unprocessed{}",
               suffix);
  }
}

std::optional<TrackAudio> LiveEchoCore::run_pass() {
  providers_local::AudioFrame output;
  std::string line;
  while (mic_queue_.size() >= kFrame) {
    if (align_.should_wait(mic_position_, mic_queue_.size(), reference_, system_seen_,
                           last_system_end_)) {
      break;
    }
    audio::AecFrame frame{};
    std::copy_n(mic_queue_.begin(), kFrame, frame.begin());
    mic_queue_.erase(mic_queue_.begin(), mic_queue_.begin() + kFrame);
    const std::uint64_t p = mic_position_;
    mic_position_ += kFrame;

    const bool now = armed_now();
    if (now && !armed_) {
      if (canceller_) {
        // A new module, so no echo path learnt under other routing lingers.
        auto fresh = audio::EchoCanceller::create();
        if (fresh) {
          canceller_ = std::move(*fresh);
        } else {
          TAMSU_WARN(kTarget, "live AEC: canceller init failed ({}) — live mic feed stays raw",
                     fresh.error().to_string());
          canceller_.reset();
        }
      }
      silent_frames_ = 0;
      far_end_live_ = false;
      flips_ = 0;
      state_log_position_.reset();
      last_seen_state_ = false;
      logged_state_ = false;
      TAMSU_INFO(kTarget,
                 "live AEC: armed (routing detected speakers); bypassed until a far-end "
                 "reference arrives");
    }
    armed_ = now;

    if (canceller_) {
      align_.add_mic_frame(frame);
      if (auto probe = align_.probe(p, armed_, &line)) {
        if (probe->applied) TAMSU_INFO(kTarget, "{}", line);
        recording::record_aec_probe(c_.flight_recorder,
                                    static_cast<std::int64_t>((p + kFrame) / 16), probe->offset,
                                    probe->ratio, probe->applied);
      }
    }
    align_.update_clock_offset(p);
    line.clear();
    const std::uint64_t r = align_.reference_position(p, reference_, &line);
    if (!line.empty()) TAMSU_INFO(kTarget, "{}", line);

    audio::AecFrame out = frame;
    bool underrun = false;
    if (armed_ && canceller_) {
      audio::AecFrame reference{};
      const bool read = reference_.take(r, reference);
      const bool any =
          std::any_of(reference.begin(), reference.end(), [](auto s) { return s != 0; });
      bool cancel = false;
      if (read && any) {
        silent_frames_ = 0;
        far_end_live_ = true;
        cancel = true;
      } else {
        if (silent_frames_ < UINT32_MAX) ++silent_frames_;
        if (silent_frames_ >= kBypassFrames) far_end_live_ = false;
        cancel = read && far_end_live_;
      }
      log_state(far_end_live_);
      if (!read) ++underrun_frames_;
      if (!read && far_end_live_) {
        if (auto suppressed = underrun_limiter_.admit(mic_position_)) {
          TAMSU_WARN(kTarget,
                     "live AEC: reference underrun while cancelling ({} frames total) — frame "
                     "passed through{}",
                     underrun_frames_, log::similar_suppressed_suffix(*suppressed));
        }
      }
      if (cancel) {
        auto processed = canceller_->process_frame(frame, reference);
        if (processed) {
          out = *processed;
        } else {
          TAMSU_WARN(kTarget, "live AEC: process failed ({}) — raw passthrough from here",
                     processed.error().to_string());
          canceller_.reset();
        }
      }
    } else if (!reference_.empty() && reference_.end() > r) {
      reference_.drop_before(r + kFrame);
    } else {
      underrun = system_seen_;
    }
    if (underrun) {
      ++underrun_frames_;
      if (auto suppressed = underrun_limiter_.admit(mic_position_)) {
        TAMSU_WARN(kTarget,
                   "live path: system reference underrun ({} frames total) — far end not "
                   "arriving{}",
                   underrun_frames_, log::similar_suppressed_suffix(*suppressed));
      }
    }
    output.insert(output.end(), out.begin(), out.end());
  }
  if (output.empty()) return std::nullopt;

  level_.floor = c_.speech_env_min ? c_.speech_env_min->load() : 0.02f;
  const float level = static_cast<float>(block_peak(output)) / 32768.0f;
  const float gain = level_gain(level_, level);
  if (c_.history) c_.history->push(level_.position_ms, std::min(level * gain, 1.0f));
  level_.position_ms += output.size() / 16;
  if (level_.position_ms >= next_report_ms_) {
    next_report_ms_ = level_.position_ms + kReportMs;
    const auto t = static_cast<std::int64_t>(level_.position_ms);
    recording::record_agc_step(c_.flight_recorder, t, "mic", gain, level_.envelope, level,
                               level_.floor);
    emit_records();
  }
  return TrackAudio{std::move(output), gain};
}

void LiveEchoCore::emit_records() {
  const auto t = static_cast<std::int64_t>(level_.position_ms);
  recording::ClockDrift drift;
  drift.mic_ns = align_.mic_anchor().stamp;
  drift.mic_sample = level_.position_ms * 16;
  drift.base_samples = align_.clock_offset();
  drift.divergence_samples = align_.host_delta();
  if (align_.system_anchor()) {
    drift.system_ns = align_.system_anchor()->stamp;
    drift.system_sample = align_.system_anchor()->position;
  }
  recording::record_clock_drift(c_.flight_recorder, t, drift);
  const bool active = canceller_.has_value() && armed_now();
  recording::AecStats stats;
  if (canceller_) {
    const audio::AecStatistics s = canceller_->statistics();
    stats.delay_ms = s.delay_ms;
    stats.erl_db = finite(s.erl_db);
    stats.erle_db = finite(s.erle_db);
    stats.residual_echo = finite(s.residual_echo_likelihood);
  }
  recording::record_aec_stats(c_.flight_recorder, t, active, active && far_end_live_,
                              underrun_frames_, stats);
}

}  // namespace tamsu::live

namespace tamsu::live {

boost::asio::awaitable<void> run_live_aec(runtime::Receiver<recording::CapturedFrame> mic,
                                          runtime::Receiver<recording::CapturedFrame> system,
                                          runtime::Sender<TrackAudio> out, LiveAecContext context,
                                          runtime::CancellationToken token) {
  std::optional<audio::EchoCanceller> canceller;
  if (auto made = audio::EchoCanceller::create()) {
    canceller = std::move(*made);
  } else {
    TAMSU_WARN(kTarget, "live AEC: canceller init failed ({}) — live mic feed stays raw",
               made.error().to_string());
  }
  LiveEchoCore core(std::move(context), std::move(canceller));
  bool system_open = true;
  // System frames are taken as they come between microphone waits; a short
  // bounded wait on the microphone keeps both served without a selector.
  constexpr auto kMicWait = std::chrono::milliseconds(10);
  for (;;) {
    while (system_open) {
      auto frame = system.try_recv();
      if (!frame) {
        system_open = frame.error().kind != runtime::ErrorKind::closed;
        break;
      }
      if (auto block = core.on_system_frame(frame->track_offset, frame->stamp_ns, frame->samples)) {
        if (!out.try_send(std::move(*block))) co_return;
      }
    }
    auto receiving = mic.recv_for(kMicWait, token);
    auto frame = co_await std::move(receiving);
    if (!frame) {
      if (frame.error().kind == runtime::ErrorKind::timeout) continue;
      co_return;
    }
    if (auto block = core.on_mic_frame(frame->track_offset, frame->stamp_ns, frame->samples)) {
      if (!out.try_send(std::move(*block))) co_return;
    }
  }
}

}  // namespace tamsu::live
