// The stages that turn each track's frames into transcriber audio: both
// meter the track into its level history and propose a transcription gain
// that lifts quiet speech; the system stage also places the system stream
// on the session timeline.
#include <algorithm>

#include <fmt/format.h>

#include "stages.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::live {
namespace {

float level_of(std::span<const std::int16_t> samples) {
  return static_cast<float>(block_peak(samples)) / 32768.0f;
}

void report_agc(const recording::FlightRecorder& recorder, LevelState& state,
                std::string_view track, float gain, float level) {
  if (!agc_report_due(state)) return;
  recording::record_agc_step(recorder, static_cast<std::int64_t>(state.position_ms), track, gain,
                             state.envelope, level, state.floor);
}

// A microphone stamp this far from where the feed's position puts it
// starts a new stretch: a pause, or a stream that came back.
constexpr std::uint64_t kStretchBreakNs = 1'000'000'000;
constexpr std::size_t kMaxStretches = 4096;
// The far end's first frame waits for the microphone to be heard within a
// second of it (so that a stretch it falls in is known), at most this
// many 10 ms turns.
constexpr int kMicWaitTurns = 200;
constexpr auto kMicWaitTurn = std::chrono::milliseconds(10);

std::uint64_t samples_to_ns(std::uint64_t samples) { return samples * 1'000'000'000 / 16000; }

}  // namespace

void SessionClockAnchor::on_mic_stamp(std::uint64_t stamp_ns, std::uint64_t position) {
  if (stamp_ns == 0) return;
  std::lock_guard lock(mutex_);
  bool breaks = stretches_.empty();
  if (!breaks) {
    const std::uint64_t expected =
        latest_.stamp_ns +
        samples_to_ns(position > latest_.position ? position - latest_.position : 0);
    const std::uint64_t apart = stamp_ns > expected ? stamp_ns - expected : expected - stamp_ns;
    breaks = apart > kStretchBreakNs;
  }
  if (breaks) {
    stretches_.push_back({stamp_ns, position});
    if (stretches_.size() > kMaxStretches) stretches_.pop_front();
  }
  latest_ = {stamp_ns, position};
}

std::uint64_t SessionClockAnchor::first_stamp() const {
  std::lock_guard lock(mutex_);
  return stretches_.empty() ? 0 : stretches_.front().stamp_ns;
}

std::uint64_t SessionClockAnchor::latest_stamp() const {
  std::lock_guard lock(mutex_);
  return latest_.stamp_ns;
}

std::uint64_t SessionClockAnchor::session_ms_at(std::uint64_t stamp_ns) const {
  std::lock_guard lock(mutex_);
  const Point* from = nullptr;
  for (const Point& point : stretches_) {
    if (point.stamp_ns > stamp_ns) break;
    from = &point;
  }
  if (!from) return 0;
  return from->position * 1000 / 16000 + (stamp_ns - from->stamp_ns) / 1000000;
}

boost::asio::awaitable<void> anchor_system_stream(
    runtime::Receiver<recording::CapturedFrame> frames, runtime::Sender<TrackAudio> out,
    SystemStageContext context, runtime::CancellationToken token) {
  LevelState state;
  bool anchored = false;
  // The stream's place: where it was anchored and the samples since, so a
  // chunk's last, shorter frame moves it by no more than it holds.
  std::uint64_t anchor_ms = 0;
  std::uint64_t samples = 0;
  for (;;) {
    auto receiving = frames.recv(token);
    auto frame = co_await std::move(receiving);
    if (!frame) break;
    if (!anchored && frame->stamp_ns != 0) {
      anchored = true;
      std::uint64_t t = 0;
      const std::uint64_t anchor = context.anchor ? context.anchor->first_stamp() : 0;
      if (anchor != 0 && frame->stamp_ns >= anchor + 1000000) {
        // The microphone's frames of this moment may not have reached its
        // stage yet: after a pause, its latest stamp is still from before
        // it, and the stretch this frame lies in is not known.
        for (int turn = 0; turn < kMicWaitTurns &&
                           context.anchor->latest_stamp() + kStretchBreakNs < frame->stamp_ns;
             ++turn) {
          auto sleeping = runtime::sleep_for(kMicWaitTurn, token);
          if (!co_await std::move(sleeping)) co_return;
        }
        t = context.anchor->session_ms_at(frame->stamp_ns);
        TAMSU_INFO(kPipelineTarget,
                   "live pipeline: system stream anchored {:.1f}s into the session (tap idle)",
                   static_cast<double>(t) / 1000.0);
      }
      anchor_ms = t;
      state.position_ms = t;
      if (context.offset)
        context.offset->store(static_cast<std::uint32_t>(std::min<std::uint64_t>(t, UINT32_MAX)));
    }
    const std::span<const std::int16_t> content = frame->content();
    const float level = level_of(content);
    if (context.history) context.history->push(state.position_ms, level);
    samples += content.size();
    state.position_ms = anchor_ms + samples * 1000 / 16000;
    const float gain = level_gain(state, level);
    report_agc(context.flight_recorder, state, "system", gain, level);
    TrackAudio audio{providers_local::AudioFrame(content.begin(), content.end()), gain};
    if (!out.try_send(std::move(audio))) break;
  }
}

}  // namespace tamsu::live
