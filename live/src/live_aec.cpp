/*
 * Removes the echo of the system audio from the microphone track and hands on blocks with a gain.
 * System frames fill a reference buffer and microphone frames a queue; either arrival runs a pass
 * that takes whole canceller frames off the queue, finds the matching reference, cancels or passes
 * the raw samples, and places the result in the file. The core keeps all this state without a
 * lock, so its calls must come one at a time, as they do from the single coroutine at the end.
 * `on_end` comes last, to write the held-back tail and close the file.
 */
#include "live_aec.hpp"

#include <algorithm>
#include <cmath>

#include "tamsu/logging/log.hpp"
#include "tamsu/logging/rate_limit.hpp"

namespace tamsu::live {
namespace {

constexpr std::size_t kAecFrame = audio::kAecFrameSamples;
constexpr std::uint32_t kBypassFrames = 100;
// At 16 samples per ms, a gap of up to 32000 samples (2 s) is filled with zeros; one sample more
// makes the stream resync.
constexpr std::uint64_t kJumpSamples = 32001;
constexpr std::uint64_t kReportMs = 5000;
// A pause in the underruns longer than this starts a new streak.
constexpr auto kStallPause = std::chrono::seconds(5);
// A streak this long means the system track is gone.
constexpr auto kStallLoss = std::chrono::seconds(30);

// Turns NaN and infinity into "no value", so neither reaches the recorded statistics.
std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

// The limiter takes its clock from `c_` because `context` has been moved from by then; the clock
// must be set.
LiveEchoCore::LiveEchoCore(LiveAecContext context, std::optional<audio::EchoCanceller> canceller)
    : c_(std::move(context)), canceller_(std::move(canceller)), write_limiter_(*c_.clock) {
  if (c_.live_aec_dir) file_.emplace(*c_.live_aec_dir);
  if (canceller_) {
    const std::size_t latency = audio::aec_output_latency();
    // The tail kept between frames comes from one frame only, so a latency of a whole frame or
    // more is treated as none.
    latency_ = latency < kAecFrame ? latency : 0;
  }
}

// A full tick interval without a microphone frame closes the file. The tail goes first, while the
// file is still open.
void LiveEchoCore::on_tick() {
  if (!mic_frame_seen_ && file_ && file_->is_open()) {
    flush_tail();
    file_->close();
  }
  mic_frame_seen_ = false;
}

void LiveEchoCore::on_end() {
  flush_tail();
  if (file_) file_->close();
}

// A failed write is only warned about, at a limited rate; the live audio goes on.
void LiveEchoCore::write_file(std::uint64_t position, std::span<const std::int16_t> samples) {
  if (!file_) return;
  if (auto routed = route_live_aec_output(spans_, position, samples, *file_); !routed) {
    if (auto suppressed = write_limiter_.admit()) {
      TAMSU_WARN(kPipelineTarget, "live AEC mic: write: {} ({} more since the last warning)",
                 routed.error().display(), *suppressed);
    }
  }
}

// The held-back raw samples that no output will carry to their place (the
// microphone jumped, paused or ended, or the canceller stepped aside) go
// into the file as they are.
void LiveEchoCore::flush_tail() {
  // The tail belongs just before the end of the last frame: with an end at 4800 and a latency of
  // 40, it is written at 4760.
  if (!tail_in_file_ && tail_end_ && latency_ > 0)
    write_file(*tail_end_ - latency_, std::span(raw_tail_).first(latency_));
  // Set even when nothing was written, so a second call does not write the same tail again.
  tail_in_file_ = true;
}

// The canceller's output lags its input by `latency_` samples, so a delayed frame belongs that
// much earlier in the file than the raw frame it came from. While armed, raw frames are shifted by
// the same amount, so starting or stopping cancellation neither repeats nor skips samples.
void LiveEchoCore::place_output(std::uint64_t position, const audio::AecFrame& raw, bool delayed,
                                bool cancelled, audio::AecFrame& out) {
  // After a gap, the old tail belongs to the stretch before it and must not be joined to this
  // frame.
  if (tail_end_ && *tail_end_ != position) flush_tail();
  const std::size_t late = latency_;
  if (delayed) {
    if (!(cancelled && canceller_ran_)) {
      // The canceller's first samples are what it held from long before
      // (or nothing); the raw tail of the frame before takes their place.
      audio::AecFrame shifted{};
      std::copy_n(raw_tail_.begin(), late, shifted.begin());
      const audio::AecFrame& rest = cancelled ? out : raw;
      // Cancelled output already carries the lag, so its first `late` samples are skipped; a raw
      // frame starts at its first sample and loses its end, which is kept as the next tail.
      std::copy_n(cancelled ? rest.begin() + static_cast<std::ptrdiff_t>(late) : rest.begin(),
                  kAecFrame - late, shifted.begin() + static_cast<std::ptrdiff_t>(late));
      out = shifted;
    }
    // If the tail is already in the file, writing the whole frame would put those samples there
    // twice, so only the part from `position` on is written.
    if (tail_in_file_) {
      write_file(position, std::span(out).subspan(late));
    } else {
      write_file(position - late, out);
    }
    tail_in_file_ = false;
  } else {
    flush_tail();
    write_file(position, out);
  }
  // The raw samples are kept, not the output, because they must stand in whenever the canceller
  // does not deliver them.
  std::copy_n(raw.end() - static_cast<std::ptrdiff_t>(late), late, raw_tail_.begin());
  tail_end_ = position + kAecFrame;
  canceller_ran_ = cancelled;
}

void LiveEchoCore::send_notice(recording::AudioNotice notice) {
  // The recorder's channel is unbounded; a closed one only means nobody
  // listens any more.
  (void)c_.notices.try_send(std::move(notice));
}

// Measures a streak of underruns and reports the loss once. Underruns at most 5 s apart belong to
// one streak, so underruns every second from 0 s on send the notice at 30 s. The pause is checked
// before `last_underrun_` is overwritten.
void LiveEchoCore::on_underrun() {
  const auto now = c_.clock->monotonic_now();
  if (last_underrun_ && now - *last_underrun_ > kStallPause) stall_start_ = now;
  last_underrun_ = now;
  if (!stall_start_) stall_start_ = now;
  if (!loss_reported_ && now - *stall_start_ >= kStallLoss) {
    loss_reported_ = true;
    send_notice({recording::SystemAudioLost{}});
  }
}

// A single reference found ends the streak. Recovery is sent only after a reported loss, so the
// two notices alternate.
void LiveEchoCore::on_reference_found() {
  stall_start_.reset();
  if (!loss_reported_) return;
  loss_reported_ = false;
  send_notice({recording::SystemAudioRecovered{}});
}

// A missing flag counts as false: without `aec_wanted` the canceller is never armed, and a
// microphone that is already voice processed disarms it.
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
  // Keeps the end from moving back when a frame arrives with an earlier position.
  last_system_end_ = std::max(last_system_end_.value_or(0), end);
  // A system frame can release microphone frames that were waiting for their reference, so it can
  // yield output too.
  return run_pass();
}

std::optional<TrackAudio> LiveEchoCore::on_mic_frame(std::uint64_t position, std::uint64_t stamp_ns,
                                                     std::span<const std::int16_t> samples,
                                                     std::optional<FramePlacement> placement) {
  if (stamp_ns != 0) {
    if (c_.anchor) c_.anchor->on_mic_stamp(stamp_ns, position);
    align_.on_mic_stamp(stamp_ns, position);
  }
  mic_frame_seen_ = true;
  // With nothing queued, the frame's own position is taken over, and a gap before it needs no
  // filling.
  if (mic_queue_.empty()) {
    mic_position_ = position;
  } else {
    const std::uint64_t end = mic_position_ + mic_queue_.size();
    if (position > end) {
      const std::uint64_t gap = position - end;
      if (gap >= kJumpSamples) {
        TAMSU_WARN(kPipelineTarget, "live AEC: mic stream jumped {} samples — resynced", gap);
        // The tail has to be written before the spans are cleared, since the write is routed
        // through them.
        flush_tail();
        mic_queue_.clear();
        spans_.clear();
        mic_position_ = position;
      } else {
        // Zeros keep the queue continuous, so that the position of a sample still follows from its
        // place in the queue.
        mic_queue_.insert(mic_queue_.end(), gap, 0);
      }
    }
  }
  if (file_ && placement) {
    // Recorded before the pass runs, because output from these samples may be written in that same
    // pass.
    spans_.push_back({position, samples.size(), placement->chunk_index, placement->offset});
  }
  mic_queue_.insert(mic_queue_.end(), samples.begin(), samples.end());
  return run_pass();
}

// Logs a change of state at most once per interval, while `flips_` counts the changes held back.
// After a logged "engaged", the flips to bypassed, engaged and bypassed again give one line once
// the interval is over, with 2 suppressed.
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
    TAMSU_INFO(kPipelineTarget, "live AEC: engaged — far-end reference live{}", suffix);
  } else {
    TAMSU_INFO(kPipelineTarget,
               "live AEC: bypassed — no far-end reference for 1 s, mic passes through "
               "unprocessed{}",
               suffix);
  }
}

// Works through all whole frames that are ready and returns them as one block. A partial frame, or
// one still waiting for its reference, stays queued for the next arrival.
std::optional<TrackAudio> LiveEchoCore::run_pass() {
  providers_local::AudioFrame output;
  std::string line;
  while (mic_queue_.size() >= kAecFrame) {
    if (align_.should_wait(mic_position_, mic_queue_.size(), reference_, system_seen_,
                           last_system_end_)) {
      break;
    }
    audio::AecFrame frame{};
    std::copy_n(mic_queue_.begin(), kAecFrame, frame.begin());
    mic_queue_.erase(mic_queue_.begin(), mic_queue_.begin() + kAecFrame);
    const std::uint64_t p = mic_position_;
    mic_position_ += kAecFrame;

    // Read once per frame, so a flag that changes midway cannot split the decisions made for that
    // frame.
    const bool now = armed_now();
    if (now && !armed_) {
      // Only an existing canceller is replaced. Once one has failed and been dropped, arming does
      // not bring it back and the feed stays raw.
      if (canceller_) {
        // A new module, so no echo path learnt under other routing lingers.
        auto fresh = audio::EchoCanceller::create();
        if (fresh) {
          canceller_ = std::move(*fresh);
        } else {
          TAMSU_WARN(kPipelineTarget,
                     "live AEC: canceller init failed ({}) — live mic feed stays raw",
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
      TAMSU_INFO(kPipelineTarget,
                 "live AEC: armed (routing detected speakers); bypassed until a far-end "
                 "reference arrives");
    }
    armed_ = now;

    // The alignment is probed while disarmed as well, as long as there is a canceller.
    if (canceller_) {
      align_.add_mic_frame(frame);
      if (auto probe = align_.probe(p, armed_, &line)) {
        if (probe->applied) TAMSU_INFO(kPipelineTarget, "{}", line);
        recording::record_aec_probe(c_.flight_recorder,
                                    static_cast<std::int64_t>((p + kAecFrame) / 16), probe->offset,
                                    probe->ratio, probe->applied);
      }
    }
    align_.update_clock_offset(p);
    // A probe that was not applied may have left text in `line`, which would otherwise be logged
    // as news of the reference position.
    line.clear();
    const std::uint64_t r = align_.reference_position(p, reference_, &line);
    if (!line.empty()) TAMSU_INFO(kPipelineTarget, "{}", line);

    audio::AecFrame out = frame;
    bool underrun = false;
    bool cancelled = false;
    const bool delayed = armed_ && canceller_;
    if (delayed) {
      audio::AecFrame reference{};
      const bool read = reference_.take(r, reference);
      const bool any =
          std::any_of(reference.begin(), reference.end(), [](auto s) { return s != 0; });
      bool cancel = false;
      if (read && any) {
        silent_frames_ = 0;
        far_end_live_ = true;
        // Zeros in the reference do not stop the cancelling at once: silent frames 1 to 99 are
        // still processed, and the 100th ends the live state and passes raw. A frame whose
        // reference could not be read is never cancelled.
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
          TAMSU_WARN(kPipelineTarget,
                     "live AEC: reference underrun while cancelling ({} frames total) — frame "
                     "passed through{}",
                     underrun_frames_, log::similar_suppressed_suffix(*suppressed));
        }
      }
      // Without a first system frame there is nothing to lose, so a track that never started sends
      // no loss notice.
      if (!read && system_seen_) on_underrun();
      if (read) on_reference_found();
      if (cancel) {
        auto processed = canceller_->process_frame(frame, reference);
        if (processed) {
          out = *processed;
          cancelled = true;
        } else {
          TAMSU_WARN(kPipelineTarget, "live AEC: process failed ({}) — raw passthrough from here",
                     processed.error().to_string());
          // `out` still holds the raw frame here. `delayed` was fixed earlier, so this frame is
          // still placed with the lag; the next one finds no canceller, and the tail is flushed.
          canceller_.reset();
        }
      }
    } else if (!reference_.empty() && reference_.end() > r) {
      // Without cancelling, nothing takes from the reference, so the part already passed is
      // dropped here; its presence still counts as the system track being alive.
      reference_.drop_before(r + kAecFrame);
      on_reference_found();
    } else {
      underrun = system_seen_;
    }
    if (underrun) {
      ++underrun_frames_;
      if (auto suppressed = underrun_limiter_.admit(mic_position_)) {
        TAMSU_WARN(kPipelineTarget,
                   "live path: system reference underrun ({} frames total) — far end not "
                   "arriving{}",
                   underrun_frames_, log::similar_suppressed_suffix(*suppressed));
      }
      on_underrun();
    }
    place_output(p, frame, delayed, cancelled, out);
    output.insert(output.end(), out.begin(), out.end());
  }
  // Flushes once per pass, after all its frames, rather than after each write.
  if (file_ && file_->is_open() && file_->dirty()) {
    if (auto flushed = file_->flush(); !flushed) {
      if (auto suppressed = write_limiter_.admit()) {
        TAMSU_WARN(kPipelineTarget, "live AEC mic: flush: {} ({} more since the last warning)",
                   flushed.error().display(), *suppressed);
      }
    }
  }
  if (output.empty()) return std::nullopt;

  level_.floor = c_.speech_env_min ? c_.speech_env_min->load() : 0.02f;
  // One peak over the whole block gives one gain for all its frames. The samples go out
  // unamplified with the gain beside them, while the history gets the level after gain, capped at
  // 1.
  const float level = static_cast<float>(block_peak(output)) / 32768.0f;
  const float gain = level_gain(level_, level);
  if (c_.history) c_.history->push(level_.position_ms, std::min(level * gain, 1.0f));
  // Counts the audio handed out, at 16 samples per ms, so this position does not leap when the
  // microphone stream resyncs.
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
  // `far_end_live_` keeps its last value after disarming, so it is reported only together with
  // `active`.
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

// Runs until the microphone channel ends, the token is cancelled or the output refuses a block,
// and calls `on_end` on each of these ways out. The end of the system channel only stops the
// draining; the microphone goes on without it.
boost::asio::awaitable<void> run_live_aec(runtime::Receiver<recording::CapturedFrame> mic,
                                          runtime::Receiver<recording::CapturedFrame> system,
                                          runtime::Sender<TrackAudio> out, LiveAecContext context,
                                          runtime::CancellationToken token) {
  std::optional<audio::EchoCanceller> canceller;
  if (auto made = audio::EchoCanceller::create()) {
    canceller = std::move(*made);
  } else {
    TAMSU_WARN(kPipelineTarget, "live AEC: canceller init failed ({}) — live mic feed stays raw",
               made.error().to_string());
  }
  // Taken before `context` is moved into the core.
  const common::Clock& clock = *context.clock;
  LiveEchoCore core(std::move(context), std::move(canceller));
  bool system_open = true;
  // The first tick at once; a late one moves the next rather than bunching.
  auto next_tick = clock.monotonic_now();
  // System frames are taken as they come between microphone waits; a short
  // bounded wait on the microphone keeps both served without a selector.
  constexpr auto kMicWait = std::chrono::milliseconds(10);
  for (;;) {
    if (const auto now = clock.monotonic_now(); now >= next_tick) {
      core.on_tick();
      next_tick = now + std::chrono::seconds(1);
    }
    // Drained before the microphone wait, so the reference that has already arrived is in place
    // when the next microphone frame is processed.
    while (system_open) {
      auto frame = system.try_recv();
      if (!frame) {
        // An empty channel only ends this round; a closed one is not asked again.
        system_open = frame.error().kind != runtime::ErrorKind::closed;
        break;
      }
      if (auto block =
              core.on_system_frame(frame->track_offset, frame->stamp_ns, frame->content())) {
        if (!out.try_send(std::move(*block))) {
          core.on_end();
          co_return;
        }
      }
    }
    auto receiving = mic.recv_for(kMicWait, token);
    auto frame = co_await std::move(receiving);
    if (!frame) {
      // A timeout is the normal way back to the tick and the system frames while the microphone is
      // idle.
      if (frame.error().kind == runtime::ErrorKind::timeout) continue;
      core.on_end();
      co_return;
    }
    std::optional<FramePlacement> placement;
    // Only a frame that was written to a chunk has a place in a file to route its output to.
    if (frame->written) placement = FramePlacement{frame->chunk_index, frame->file_position};
    if (auto block =
            core.on_mic_frame(frame->track_offset, frame->stamp_ns, frame->content(), placement)) {
      if (!out.try_send(std::move(*block))) {
        core.on_end();
        co_return;
      }
    }
  }
}

}  // namespace tamsu::live
