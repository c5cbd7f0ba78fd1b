// Live audio through a Whisper streaming client on a model file, for the
// tests that run real whisper.cpp: the clip goes in as 20 ms frames, a
// second of them every `pace` (faster than real time when `pace` is under
// a second, so frames pile up behind slow decodes the way they do on a
// busy machine), and the run's finals come back.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::testing {

namespace live = tamsu::providers_local;

struct StreamedClip {
  // None when the run did not end within the limit.
  std::optional<live::StreamResult> result;
  std::uint64_t decodes = 0;
};

inline boost::asio::awaitable<void> run_client(
    live::StreamingClient* client, std::shared_ptr<runtime::Receiver<live::AudioFrame>> audio,
    runtime::Sender<live::StreamEvent> events,
    std::shared_ptr<std::optional<live::StreamResult>> out) {
  auto running = client->run(std::move(*audio), std::move(events));
  *out = co_await std::move(running);
}

inline StreamedClip stream_clip(const std::string& model, std::span<const float> clip,
                                std::chrono::milliseconds pace,
                                std::chrono::seconds limit = std::chrono::seconds(240)) {
  StreamedClip streamed;
  runtime::RuntimeOptions rt_options;
  rt_options.worker_threads = 2;
  auto rt = runtime::Runtime::create(rt_options);
  if (!rt) return streamed;
  live::WhisperStreamingOptions options;
  options.model_path = model;
  options.language = "en";
  options.threads = 2;
  options.window_cap_ms = 15000;
  live::LiveAsrCounters counters;
  live::WhisperStreamingClient client(*rt, options, live::whisper_live_decoder_loader(options),
                                      common::real_clock(), counters);
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<live::AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<live::StreamEvent>(4096);
  auto result = std::make_shared<std::optional<live::StreamResult>>();
  auto audio = std::make_shared<runtime::Receiver<live::AudioFrame>>(std::move(audio_rx));
  auto task = rt->spawn(
      "track", [&client, audio, events = std::move(events_tx), result](runtime::CancellationToken) {
        return run_client(&client, audio, events, result);
      });
  constexpr std::size_t kFrame = 320;
  for (std::size_t at = 0; at < clip.size(); at += kFrame) {
    live::AudioFrame frame;
    for (std::size_t i = at; i < std::min(at + kFrame, clip.size()); ++i) {
      frame.push_back(
          static_cast<std::int16_t>(std::clamp(clip[i] * 32768.0F, -32768.0F, 32767.0F)));
    }
    if (!audio_tx.try_send(std::move(frame))) break;
    if ((at / kFrame + 1) % 50 == 0) std::this_thread::sleep_for(pace);
  }
  audio_tx.reset();
  if (!task.wait_for(limit)) return streamed;
  streamed.result = std::move(*result);
  streamed.decodes = counters.decode_count.load();
  return streamed;
}

}  // namespace tamsu::testing
