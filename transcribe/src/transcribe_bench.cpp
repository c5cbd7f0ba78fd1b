// The whole transcription pass (pipeline, orchestrator, Whisper) over
// generated 10-minute two-track sessions (two 300 s chunks), with a model
// of the real `base` size (random weights, decoder scripted to write about
// 100 words per decode, as tamsu_whisper_bench) at finalize_whisper_threads():
//
//   BM_TranscribeSession/0   both tracks speak throughout
//   BM_TranscribeSession/1   the system track is silent for the second half
//                            of each chunk, with the silence cut
//   BM_TranscribeSession/2   the same session without the cut
//
// Counters: `rtf` is the wall time over the session's audio (600 s); `sent_s` the
// seconds of samples the decoder was given, over both tracks. The pass runs
// at the benchmark's own priority, not at nice 10 as in the product.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/pipeline.hpp"
#include "test_sessions.hpp"
#include "whisper_model_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using namespace tamsu::transcribe;

// TAMSU_TRANSCRIBE_BENCH_CHUNK_SECONDS shortens the two chunks (300 s
// each by default) where a loaded machine cannot give the full session.
std::size_t chunk_seconds() {
  static const std::size_t seconds = [] {
    const char* text = std::getenv("TAMSU_TRANSCRIBE_BENCH_CHUNK_SECONDS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{300};
  }();
  return seconds;
}
std::size_t chunk_samples() { return chunk_seconds() * 16000; }
double session_seconds() { return 2.0 * static_cast<double>(chunk_seconds()); }

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// Counts what reaches the decoder.
class CountingEngine final : public providers_local::BatchEngine {
 public:
  explicit CountingEngine(EngineHandle inner) : inner_(std::move(inner)) {}
  std::string_view provider() const override { return inner_->provider(); }
  std::string_view model() const override { return inner_->model(); }
  std::size_t max_parallel_tracks() const override { return inner_->max_parallel_tracks(); }
  double sent_seconds() const { return static_cast<double>(sent_.load()) / 16000.0; }

 private:
  std::expected<std::vector<records::Segment>, providers_local::EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>& language,
      const runtime::CancellationToken& cancel) const override {
    sent_ += samples.size();
    return inner_->transcribe(samples, language, cancel);
  }

  EngineHandle inner_;
  mutable std::atomic<std::uint64_t> sent_ = 0;
};

struct Fixture {
  fs::path dir;
  fs::path models;
  std::vector<std::int16_t> speech;  // one chunk's worth
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture();
    // Removed with everything in it when the benchmark program ends.
    static const testing::TempDir temp("tamsu-transcribe-bench");
    made->dir = temp.path();
    made->models = made->dir / "models";
    fs::create_directories(made->models);
    testing::WhisperModelSpec spec;
    spec.dims = testing::whisper_base_dims();
    spec.scripted_tokens = 100;
    if (auto written = testing::write_whisper_model(made->models / "ggml-base.en.bin", spec);
        !written)
      fail(written.error());
    auto speech = testing::synthesize_speech(
        made->dir,
        "Good morning everyone. Thanks for joining the weekly planning meeting. First we will "
        "go through the budget for the next quarter, then the hiring plan.",
        0.2);
    if (!speech) fail(speech.error());
    for (std::size_t i = 0; made->speech.size() < chunk_samples(); ++i) {
      made->speech.push_back(static_cast<std::int16_t>((*speech)[i % speech->size()] * 32767.0F));
    }
    return made;
  }();
  return *f;
}

fs::path make_session(const std::string& name, bool quiet_system_half) {
  Fixture& f = fixture();
  const fs::path dir = f.dir / name;
  fs::remove_all(dir);
  std::vector<std::int16_t> system = f.speech;
  if (quiet_system_half) {
    std::fill(system.begin() + static_cast<std::ptrdiff_t>(chunk_samples() / 2), system.end(), 0);
  }
  testing::write_session(dir, name, {{f.speech, system}, {f.speech, system}});
  return dir;
}

void BM_TranscribeSession(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  double sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_session("s" + std::to_string(kind), kind != 0);
    std::shared_ptr<CountingEngine> counting;
    PipelineContext context{dir};
    context.cut_silence = kind != 2;
    context.select_engine =
        [&](const std::optional<std::string>&,
            const std::vector<std::string>& hints) -> std::expected<EngineHandle, TranscribeError> {
      EngineChoice choice;
      choice.rows = providers_local::installed_speech_models(std::nullopt, fixture().models, {});
      choice.models_dir = fixture().models;
      choice.hint_terms = hints;
      auto engine = select_asr_engine(choice);
      if (!engine) return std::unexpected(engine.error());
      counting = std::make_shared<CountingEngine>(std::move(*engine));
      return counting;
    };
    state.ResumeTiming();
    // At the caller's priority: the product runs the pass at nice 10, which
    // on a shared machine measures the other processes more than the pass.
    auto count = run_transcribe_pipeline({"s"}, context, {});
    if (!count) {
      state.SkipWithError(count.error().text.c_str());
      return;
    }
    sent = counting->sent_seconds();
  }
  state.counters["sent_s"] = sent;
  state.counters["rtf"] =
      benchmark::Counter(session_seconds(), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_TranscribeSession)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
