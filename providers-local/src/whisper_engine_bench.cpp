// One whole-track decode of 30 s of speech with a model of the real `base`
// size (random weights), at several thread counts. The real-time factor is
// the reported time divided by 30 s.
//
// TAMSU_WHISPER_BENCH_DIR names a folder to keep the model
// ("ggml-base-random.bin") and the audio ("speech30s.wav") in, so that
// whisper.cpp's own whisper-cli can be run on the very same input.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "whisper_model_writer.hpp"
#include <tamsu/providers-local/speech.hpp>

namespace {

namespace fs = std::filesystem;
using tamsu::providers_local::WhisperEngine;

constexpr std::size_t kSamples = 30 * 16000;

struct Fixture {
  fs::path dir;
  bool keep = false;
  std::vector<float> audio;
  std::string model_path;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    if (const char* kept = std::getenv("TAMSU_WHISPER_BENCH_DIR")) {
      made->dir = kept;
      made->keep = true;
      fs::create_directories(made->dir);
    } else {
      // Removed with everything in it when the benchmark program ends.
      static const tamsu::testing::TempDir temp("tamsu-bench");
      made->dir = temp.path();
    }
    made->model_path = (made->dir / "ggml-base-random.bin").string();
    tamsu::testing::WhisperModelSpec spec;
    spec.dims = tamsu::testing::whisper_base_dims();
    spec.scripted_tokens = 100;
    if (auto written = tamsu::testing::write_whisper_model(made->model_path, spec); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      std::abort();
    }
    const std::string text =
        "Good morning everyone. Thanks for joining the weekly planning meeting. "
        "First we will go through the budget for the next quarter, then the hiring plan, "
        "and at the end we will talk about the release of the desktop recorder. "
        "Please keep your questions for the end of each part so we can finish on time.";
    auto speech = tamsu::testing::synthesize_speech(made->dir, text, 0.2);
    if (!speech) {
      std::fprintf(stderr, "%s\n", speech.error().c_str());
      std::abort();
    }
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

void BM_WhisperBaseDecode30s(benchmark::State& state) {
  Fixture& f = fixture();
  const auto threads = static_cast<std::int32_t>(state.range(0));
  auto engine = tamsu::providers_local::load_whisper_engine(
      {f.model_path, threads, std::string("en"), std::nullopt});
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  std::size_t segments = 0;
  for (auto _ : state) {
    auto result = (*engine)->transcribe(f.audio, std::nullopt);
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
    segments = result->size();
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 30.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_WhisperBaseDecode30s)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
