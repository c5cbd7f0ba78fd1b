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

}  // namespace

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
      const std::uint64_t anchor = context.anchor ? context.anchor->load() : 0;
      if (anchor != 0 && frame->stamp_ns >= anchor + 1000000) {
        t = (frame->stamp_ns - anchor) / 1000000;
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
