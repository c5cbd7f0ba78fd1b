// The end of a live recording on the real whisper-tiny (the test-data
// tool's, $TAMSU_TEST_MODELS_DIR; skipped without it): a meeting of five
// turns on two tracks (espeak-ng's voices, the last turn on the far end,
// ending 2 s before the tracks do), fed to one streaming client in real
// time, 20 ms frames on both tracks as capture gives them, with the live
// engine's settings for two processors (one decode thread, a window cap of
// 30 s). A second after the last frame both tracks' audio ends, as at a
// recording's stop:
//
//   BM_LiveStopTwoTracks   the time from the end of the audio until both
//                          runs have returned (the stop waits for them)
//
// Counters: `mic_stop_ms` and `system_stop_ms`, each track's own time;
// `decodes_after_end`, the Whisper decodes from the end of the audio on
// (the steps still due and the tracks' last decodes, one at a time under
// the client's decode permit); `last_word_final`, 1 when the far end's
// last word ("Friday") is in the system track's final segments. The load
// beside it is the caller's: run it pinned to the processors it measures,
// with as many busy loops beside it (docs/benchmarks-transcription.md).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/providers-local/whisper_engine.hpp"
#include "tamsu/providers-local/whisper_streaming.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/test_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace live = tamsu::providers_local;
using namespace std::chrono_literals;

struct Turn {
  bool mic;
  const char* voice;
  const char* text;
};
constexpr Turn kTurns[] = {
    {false, "en-us+m3", "Good morning, thanks for joining the planning call today."},
    {true, "en-us", "We will review the budget and the hiring plan for next quarter."},
    {false, "en-gb+f3", "The new office opens in June and the movers are booked."},
    {true, "en-us", "I will ask the team about the training schedule."},
    {false, "en-us+m7", "Please send the contract to the lawyer before Friday."},
};

struct Meeting {
  std::vector<float> mic;
  std::vector<float> system;
  std::string error;
};

// The turns placed as the real meeting of the window tests places them:
// 0.7 s apart, the last one a second before the one before it ends.
Meeting write_meeting() {
  Meeting meeting;
  tamsu::testing::TempDir dir("tamsu-live-stop-bench");
  double end = 0.0;
  for (std::size_t i = 0; i < std::size(kTurns); ++i) {
    const fs::path raw = dir.path() / fmt::format("turn{}.wav", i);
    if (!tamsu::testing::run_program({"espeak-ng", "-v", kTurns[i].voice, "-s", "150", "-w",
                                      raw.string(), kTurns[i].text})) {
      meeting.error = "espeak-ng failed";
      return meeting;
    }
    auto said = tamsu::testing::repeatable_speech_16k(
        raw, dir.path() / fmt::format("turn{}-16k.wav", i), {"pad", "0", "0"});
    if (!said) {
      meeting.error = said.error();
      return meeting;
    }
    const double seconds = static_cast<double>(said->size()) / 16000.0;
    const bool last = i + 1 == std::size(kTurns);
    const double start = i == 0 ? 0.5 : (last ? end - 1.0 : end + 0.7);
    end = std::max(end, start + seconds);
    std::vector<float>& track = kTurns[i].mic ? meeting.mic : meeting.system;
    const auto at = static_cast<std::size_t>(start * 16000.0);
    if (track.size() < at + said->size()) track.resize(at + said->size(), 0.0F);
    for (std::size_t k = 0; k < said->size(); ++k) track[at + k] += (*said)[k];
  }
  const auto total = static_cast<std::size_t>((end + 2.0) * 16000.0);
  meeting.mic.resize(total, 0.0F);
  meeting.system.resize(total, 0.0F);
  return meeting;
}

class CountingDecoder final : public live::LiveWindowDecoder {
 public:
  CountingDecoder(std::shared_ptr<const live::LiveWindowDecoder> inner,
                  std::atomic<std::uint64_t>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  std::expected<std::vector<live::WhisperPiece>, std::string> decode(
      std::vector<float> samples) const override {
    ++calls_;
    return inner_->decode(std::move(samples));
  }

 private:
  std::shared_ptr<const live::LiveWindowDecoder> inner_;
  std::atomic<std::uint64_t>& calls_;
};

boost::asio::awaitable<void> run_track(
    live::StreamingClient* client,
    std::shared_ptr<tamsu::runtime::Receiver<live::AudioFrame>> audio,
    tamsu::runtime::Sender<live::StreamEvent> events,
    std::shared_ptr<std::optional<live::StreamResult>> out) {
  auto running = client->run(std::move(*audio), std::move(events));
  *out = co_await std::move(running);
}

void BM_LiveStopTwoTracks(benchmark::State& state) {
  const fs::path model = tamsu::testing::test_model_file("whisper/ggml-tiny.bin");
  if (model.empty()) {
    state.SkipWithError("no real speech model (models/testing/fetch_test_models.py)");
    return;
  }
  static const Meeting meeting = write_meeting();
  if (!meeting.error.empty()) {
    state.SkipWithError(meeting.error.c_str());
    return;
  }
  double mic_ms = 0;
  double system_ms = 0;
  double decodes = 0;
  double last_word = 0;
  for (auto _ : state) {
    tamsu::runtime::RuntimeOptions rt_options;
    rt_options.worker_threads = 3;
    rt_options.max_blocking_threads = 2;
    auto rt = tamsu::runtime::Runtime::create(rt_options);
    if (!rt) {
      state.SkipWithError("no runtime");
      return;
    }
    live::WhisperStreamingOptions options;
    options.model_path = model.string();
    options.language = "en";
    options.threads = 1;
    options.window_cap_ms = 30000;
    std::atomic<std::uint64_t> calls{0};
    const live::LiveDecoderLoader whisper = live::whisper_live_decoder_loader(options);
    const live::LiveDecoderLoader counted =
        [&]() -> std::expected<std::shared_ptr<const live::LiveWindowDecoder>, std::string> {
      auto loaded = whisper();
      if (!loaded) return std::unexpected(loaded.error());
      return std::make_shared<CountingDecoder>(*loaded, calls);
    };
    live::LiveAsrCounters counters;
    live::WhisperStreamingClient client(*rt, options, counted, tamsu::common::real_clock(),
                                        counters);
    struct Track {
      std::optional<tamsu::runtime::Sender<live::AudioFrame>> audio;
      std::shared_ptr<std::optional<live::StreamResult>> result =
          std::make_shared<std::optional<live::StreamResult>>();
      std::optional<tamsu::runtime::TaskHandle> task;
      std::optional<tamsu::runtime::Receiver<live::StreamEvent>> events;
      double ended_ms = -1;
    };
    Track tracks[2];
    for (Track& track : tracks) {
      auto [audio_tx, audio_rx] = tamsu::runtime::unbounded_channel<live::AudioFrame>();
      auto [events_tx, events_rx] = tamsu::runtime::bounded_channel<live::StreamEvent>(4096);
      track.audio.emplace(std::move(audio_tx));
      track.events.emplace(std::move(events_rx));
      auto audio =
          std::make_shared<tamsu::runtime::Receiver<live::AudioFrame>>(std::move(audio_rx));
      track.task.emplace(
          rt->spawn("track", [&client, audio, events = std::move(events_tx),
                              out = track.result](tamsu::runtime::CancellationToken) {
            return run_track(&client, audio, events, out);
          }));
    }
    const std::vector<float>* clips[2] = {&meeting.mic, &meeting.system};
    const std::size_t total = meeting.mic.size();
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < total; at += 320) {
      for (int k = 0; k < 2; ++k) {
        live::AudioFrame frame;
        for (std::size_t i = at; i < std::min(at + 320, total); ++i)
          frame.push_back(static_cast<std::int16_t>(
              std::clamp((*clips[k])[i] * 32768.0F, -32768.0F, 32767.0F)));
        (void)tracks[k].audio->try_send(std::move(frame));
      }
      std::this_thread::sleep_until(began + std::chrono::milliseconds((at / 320 + 1) * 20));
    }
    std::this_thread::sleep_for(1s);
    const std::uint64_t before = calls.load();
    const auto ended = std::chrono::steady_clock::now();
    for (Track& track : tracks) track.audio.reset();
    while (tracks[0].ended_ms < 0 || tracks[1].ended_ms < 0) {
      if (std::chrono::steady_clock::now() - ended > 120s) {
        state.SkipWithError("a run did not end within 120 s");
        return;
      }
      for (Track& track : tracks) {
        if (track.ended_ms < 0 && track.task->wait_for(0ms)) {
          track.ended_ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ended)
                  .count();
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(std::max(tracks[0].ended_ms, tracks[1].ended_ms) / 1000.0);
    mic_ms += tracks[0].ended_ms;
    system_ms += tracks[1].ended_ms;
    decodes += static_cast<double>(calls.load() - before);
    const std::optional<live::StreamResult>& system = *tracks[1].result;
    if (system && *system) {
      for (const live::Segment& segment : **system) {
        if (segment.text.find("Friday") != std::string::npos) {
          last_word += 1;
          break;
        }
      }
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["mic_stop_ms"] = mic_ms / n;
  state.counters["system_stop_ms"] = system_ms / n;
  state.counters["decodes_after_end"] = decodes / n;
  state.counters["last_word_final"] = last_word / n;
}
BENCHMARK(BM_LiveStopTwoTracks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
