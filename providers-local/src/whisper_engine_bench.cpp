// Whole-track decodes of 30 s of speech with models of the real `tiny` and
// `base` sizes (random weights, decoder steered to write about 100 words):
//
//   BM_WhisperBaseDecode30s/T      one decode with a budget of T threads
//   BM_WhisperTracks/S/T/N         N tracks (1: mic alone; 2: mic and system
//                                  at once, one engine, as finalization
//                                  and live decoding may overlap), model
//                                  S (0 tiny, 1 base), T threads each
//
// The time is the wall time until every track is done; `track_rtf` is each
// track's own decode time over 30 s, averaged over the tracks. A decode of
// BM_WhisperBaseDecode30s counts the threads it ran on (`threads_ran`): the
// budget, less the processors it found busy.
//
// TAMSU_WHISPER_BENCH_DIR names a folder to keep the models
// ("ggml-base-random.bin", "ggml-tiny-random.bin") and the audio
// ("speech30s.wav") in, so that whisper.cpp's own whisper-cli can be run on
// the very same input (scripts/bench-whisper.sh does).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"
#include <tamsu/providers-local/whisper_engine.hpp>

namespace {

namespace fs = std::filesystem;
using tamsu::providers_local::WhisperEngine;

constexpr std::size_t kSamples = 30 * 16000;
constexpr double kSeconds = 30.0;

struct Fixture {
  fs::path dir;
  std::vector<float> audio;
  std::map<int, std::string> models;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    if (const char* kept = std::getenv("TAMSU_WHISPER_BENCH_DIR")) {
      made->dir = kept;
      fs::create_directories(made->dir);
    } else {
      // Removed with everything in it when the benchmark program ends.
      static const tamsu::testing::TempDir temp("tamsu-bench");
      made->dir = temp.path();
    }
    const std::string text =
        "Good morning everyone. Thanks for joining the weekly planning meeting. "
        "First we will go through the budget for the next quarter, then the hiring plan, "
        "and at the end we will talk about the release of the desktop recorder. "
        "Please keep your questions for the end of each part so we can finish on time.";
    auto speech = tamsu::testing::synthesize_speech(made->dir, text, 0.2);
    if (!speech) fail(speech.error());
    // Exactly 30 s: repeat the speech, as a long meeting would go on.
    for (std::size_t i = 0; made->audio.size() < kSamples; ++i) {
      made->audio.push_back((*speech)[i % speech->size()]);
    }
    const fs::path raw = made->dir / "speech30s.f32";
    if (std::FILE* out = std::fopen(raw.c_str(), "wb")) {
      std::fwrite(made->audio.data(), sizeof(float), made->audio.size(), out);
      std::fclose(out);
      tamsu::testing::run_program({"sox", "-r", "16000", "-e", "floating-point", "-b", "32", "-c",
                                   "1", "-t", "raw", raw.string(), "-b", "16",
                                   (made->dir / "speech30s.wav").string()});
    }
    return made;
  }();
  return *f;
}

// The model file of a shape (0 tiny, 1 base), written on first use.
const std::string& model_path(int shape) {
  Fixture& f = fixture();
  auto found = f.models.find(shape);
  if (found != f.models.end()) return found->second;
  tamsu::testing::WhisperModelSpec spec;
  spec.dims =
      shape == 0 ? tamsu::testing::whisper_tiny_dims() : tamsu::testing::whisper_base_dims();
  spec.scripted_tokens = 100;
  const std::string path =
      (f.dir / (shape == 0 ? "ggml-tiny-random.bin" : "ggml-base-random.bin")).string();
  if (auto written = tamsu::testing::write_whisper_model(path, spec); !written)
    fail(written.error());
  return f.models.emplace(shape, path).first->second;
}

// Processor time (clock ticks) of each of this process's threads so far.
std::map<long, long> thread_ticks() {
  std::map<long, long> ticks;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may hold spaces; the fields after it start with the state
    // (the 3rd); user and system time are the 14th and 15th.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 1));
    std::string skipped;
    for (int i = 3; i < 14; ++i) fields >> skipped;
    long user = 0;
    long system = 0;
    if (fields >> user >> system) ticks[std::stol(task.path().filename().string())] = user + system;
  }
  return ticks;
}

// Threads that computed between two readings: those that took at least a
// quarter of the busiest one's processor time (ggml's workers share every
// operation alike; the rest of the process's threads sleep).
std::size_t threads_that_ran(const std::map<long, long>& before,
                             const std::map<long, long>& after) {
  std::vector<long> spent;
  for (const auto& [id, ticks] : after) {
    const auto earlier = before.find(id);
    spent.push_back(ticks - (earlier == before.end() ? 0 : earlier->second));
  }
  const long most = spent.empty() ? 0 : *std::ranges::max_element(spent);
  return static_cast<std::size_t>(
      std::ranges::count_if(spent, [most](long t) { return t > 0 && 4 * t >= most; }));
}

std::shared_ptr<WhisperEngine> load(benchmark::State& state, int shape, std::int32_t threads) {
  auto engine = tamsu::providers_local::load_whisper_engine(
      {model_path(shape), threads, std::string("en"), std::nullopt});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return nullptr;
  }
  return *engine;
}

void BM_WhisperBaseDecode30s(benchmark::State& state) {
  auto engine = load(state, 1, static_cast<std::int32_t>(state.range(0)));
  if (!engine) return;
  const std::vector<float>& audio = fixture().audio;
  std::size_t segments = 0;
  std::size_t ran = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::map<long, long> before = thread_ticks();
    state.ResumeTiming();
    auto result = engine->transcribe(audio, std::nullopt);
    state.PauseTiming();
    ran = threads_that_ran(before, thread_ticks());
    state.ResumeTiming();
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    segments = result->size();
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["threads_ran"] = static_cast<double>(ran);
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every count from 1 to 8, so that the load runs of scripts/bench-whisper.sh
// find the finalize budget and its half on any machine.
BENCHMARK(BM_WhisperBaseDecode30s)
    ->DenseRange(1, 8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WhisperTracks(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  auto engine = load(state, shape, static_cast<std::int32_t>(state.range(1)));
  if (!engine) return;
  const std::size_t tracks = static_cast<std::size_t>(state.range(2));
  // The system track is the same speech started 7 s later, so the two
  // decodes are not in step.
  std::vector<std::vector<float>> audio(tracks, fixture().audio);
  for (std::size_t t = 1; t < tracks; ++t) {
    std::rotate(audio[t].begin(), audio[t].begin() + 7 * 16000, audio[t].end());
  }
  double track_seconds = 0;
  for (auto _ : state) {
    std::vector<double> seconds(tracks);
    std::vector<std::string> errors(tracks);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < tracks; ++t) {
      workers.emplace_back([&, t] {
        const auto start = std::chrono::steady_clock::now();
        auto result = engine->transcribe(audio[t], std::nullopt);
        seconds[t] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) errors[t] = result.error().display();
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (std::size_t t = 0; t < tracks; ++t) {
      if (!errors[t].empty()) {
        state.SkipWithError(errors[t].c_str());
        return;
      }
      track_seconds += seconds[t];
    }
  }
  state.counters["track_rtf"] = track_seconds / (static_cast<double>(state.iterations()) *
                                                 static_cast<double>(tracks) * kSeconds);
}

BENCHMARK(BM_WhisperTracks)
    ->ArgNames({"shape", "threads", "tracks"})
    ->ArgsProduct({{0, 1}, {2, 4}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
