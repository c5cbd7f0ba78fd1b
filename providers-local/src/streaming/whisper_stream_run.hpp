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
#include <variant>
#include <vector>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/runtime/runtime.hpp"

namespace tamsu::testing {

namespace live = tamsu::providers_local;

struct StreamedClip {
  // None when the run did not end within the limit.
  std::optional<live::StreamResult> result;
  std::uint64_t decodes = 0;
  // The spans of speech the run reported it let go unheard.
  std::vector<live::LostSpeechEvent> lost;
  // How many times it said it fell behind.
  std::size_t behind = 0;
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
  while (auto event = events_rx.try_recv()) {
    if (const auto* lost = std::get_if<live::LostSpeechEvent>(&*event)) {
      streamed.lost.push_back(*lost);
    }
    if (std::holds_alternative<live::FallingBehindEvent>(*event)) ++streamed.behind;
  }
  return streamed;
}

// The client's decode steps over a clip without its timing, so that a test
// sees the same windows on any machine: before each decode the window gets
// the audio up to the next of `decode_at_ms` (track time), then is decoded
// as the decode step does it (leading silence trimmed, level normalised,
// pieces held to the window), and at the end once more, as the client's
// last decode of a track. Gives every committed word, then what that last
// decode left tentative, in track time; nothing when the model does not
// load or a decode fails.
inline std::optional<std::vector<live::TimedWord>> stepped_words(
    const std::string& model, std::span<const float> clip,
    std::span<const std::int64_t> decode_at_ms, std::int64_t cap_ms) {
  auto engine = live::load_live_whisper_engine({model, 2, std::string("en"), std::nullopt});
  if (!engine) return std::nullopt;
  const std::shared_ptr<const live::WhisperEngine> decoder = std::move(*engine);
  live::LiveWindow window(cap_ms);
  std::vector<live::TimedWord> words;
  std::vector<live::TimedWord> tentative;
  std::optional<std::int64_t> tentative_heard_from_ms;
  std::size_t fed = 0;
  std::vector<std::int64_t> steps(decode_at_ms.begin(), decode_at_ms.end());
  steps.push_back(static_cast<std::int64_t>(clip.size()) * 1000 / live::kSampleRate);
  for (const std::int64_t at : steps) {
    const std::size_t until =
        std::min(clip.size(), static_cast<std::size_t>(at * live::kSampleRate / 1000));
    if (until > fed) window.append(clip.subspan(fed, until - fed));
    fed = std::max(fed, until);
    if (window.samples().empty()) break;
    window.trim_leading_silence();
    const auto length = window.len_ms();
    auto pieces = live::collect_whisper_live_segments(
        decoder, live::normalize_window_audio(window.samples()));
    if (!pieces) return std::nullopt;
    for (live::WhisperPiece& piece : *pieces) {
      piece.start_ms = std::clamp<std::int64_t>(piece.start_ms, 0, length);
      piece.end_ms = std::clamp<std::int64_t>(piece.end_ms, piece.start_ms, length);
    }
    live::IngestResult result = window.ingest_hypothesis(live::words_from_pieces(*pieces, false));
    words.insert(words.end(), result.committed.begin(), result.committed.end());
    tentative = std::move(result.tentative);
    tentative_heard_from_ms = result.tentative_heard_from_ms;
  }
  window.drop_repeated_lead(tentative, tentative_heard_from_ms);
  words.insert(words.end(), tentative.begin(), tentative.end());
  return words;
}

}  // namespace tamsu::testing
