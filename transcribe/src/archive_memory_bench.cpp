// The peak heap of a long chunk's samples on their way to the engine, over
// a generated two-track meeting.opus of TAMSU_ARCHIVE_BENCH_MINUTES
// minutes (60 by default; the tracks speak 20 s and keep 10 s of silence
// in turn):
//
//   BM_DecodeMeetingOpus        recording::decode_meeting_opus
//   BM_RehydrateFromArchive     rehydrate_from_archive: the archive decoded
//                               and written back as chunk 1's two WAV files
//   BM_TranscribeChunkTrack/C   transcribe_chunk_track over that mic.wav
//                               with the silence cut off (0) or on (1), to
//                               an engine that keeps nothing
//   BM_DenoiseChunkTrack        denoise::denoise_wav_file over that mic.wav
//   BM_ExportMeetingWav         sessions::export_session_audio_file of the
//                               archive as a WAV file
//
// Counters: `peak_MB` the most the heap held above what it held before the
// call (every operator new of the process counted, by usable size);
// `engine_MB` (the track cases) what it held above that while the engine
// decoded, which for a real engine lasts minutes to hours;
// `pcm_MB` the decoded archive's samples (16-bit, both tracks), the size
// one copy takes.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "tamsu/denoise/denoise.hpp"
#include "tamsu/recording/compress.hpp"
#include "tamsu/sessions/export.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/transcribe/orchestrator.hpp"
#include "tamsu/transcribe/pipeline.hpp"
#include "test_sessions.hpp"

namespace {

std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};
std::atomic<std::size_t> heap_at_engine{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using namespace tamsu::testing;

std::size_t minutes() {
  const char* text = std::getenv("TAMSU_ARCHIVE_BENCH_MINUTES");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : std::size_t{60};
}

struct Archive {
  TempDir dir{"tamsu-archive-bench"};
  double pcm_mb = 0;
  Archive() {
    write_session(dir.path(), "s1", {{tone(1), tone(1)}});
    std::vector<std::int16_t> interleaved;
    const std::vector<std::int16_t> speech = tone(20);
    const std::size_t frames = minutes() * 60 * 16000;
    interleaved.reserve(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const std::size_t in_turn = i % (30 * 16000);
      const std::int16_t s = in_turn < speech.size() ? speech[in_turn] : 0;
      interleaved.push_back(s);
      interleaved.push_back(static_cast<std::int16_t>(s / 2));
    }
    pcm_mb = static_cast<double>(interleaved.size() * 2) / 1e6;
    if (!recording::encode_ogg_opus(interleaved, 2, 16000, 32, dir.path() / "opus.tmp",
                                    dir.path() / "meeting.opus"))
      std::abort();
    fs::rename(dir.path() / "opus.tmp", dir.path() / "meeting.opus");
    remove_chunk_audio();
  }
  void remove_chunk_audio() const {
    fs::remove(dir.path() / "chunks/0001/mic.wav");
    fs::remove(dir.path() / "chunks/0001/system.wav");
  }
};

// Removed with its folder at exit.
Archive& archive() {
  static Archive made;
  return made;
}

// The peak above the heap at the start of `call`.
template <typename Call>
double peak_mb(Call&& call) {
  const std::size_t before = heap_now.load();
  heap_peak.store(before);
  call();
  return static_cast<double>(heap_peak.load() - before) / 1e6;
}

void BM_DecodeMeetingOpus(benchmark::State& state) {
  Archive& a = archive();
  double peak = 0;
  for (auto _ : state) {
    peak = peak_mb([&] {
      auto decoded = recording::decode_meeting_opus(a.dir.path() / "meeting.opus");
      if (!decoded) std::abort();
      benchmark::DoNotOptimize(decoded->samples.data());
    });
  }
  state.counters["peak_MB"] = peak;
  state.counters["pcm_MB"] = a.pcm_mb;
}

void BM_RehydrateFromArchive(benchmark::State& state) {
  Archive& a = archive();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a.remove_chunk_audio();
    state.ResumeTiming();
    peak = peak_mb([&] {
      if (!transcribe::rehydrate_from_archive(a.dir.path(), "s1")) std::abort();
    });
  }
  state.counters["peak_MB"] = peak;
  state.counters["pcm_MB"] = a.pcm_mb;
}

// The chunk's mic.wav, rebuilt from the archive when a case before has not.
fs::path chunk_mic(Archive& a) {
  const fs::path mic = a.dir.path() / "chunks/0001/mic.wav";
  if (!fs::exists(mic) && !transcribe::rehydrate_from_archive(a.dir.path(), "s1")) std::abort();
  return mic;
}

// Takes what it is given and keeps none of it.
class NullEngine final : public providers_local::BatchEngine {
 public:
  std::string_view provider() const override { return "null"; }
  std::string_view model() const override { return "null"; }
  std::size_t max_parallel_tracks() const override { return 1; }

 private:
  std::expected<std::vector<Segment>, EngineError> decode(
      std::span<const float> samples, const std::optional<std::string>&,
      const runtime::CancellationToken&) const override {
    benchmark::DoNotOptimize(samples.data());
    heap_at_engine.store(heap_now.load());
    return std::vector<Segment>{};
  }
};

void BM_TranscribeChunkTrack(benchmark::State& state) {
  Archive& a = archive();
  const fs::path mic = chunk_mic(a);
  NullEngine engine;
  const transcribe::EngineContext context{engine, std::nullopt, state.range(0) == 1};
  double peak = 0;
  double at_engine = 0;
  for (auto _ : state) {
    const std::size_t before = heap_now.load();
    peak = peak_mb([&] {
      auto outcome =
          transcribe::transcribe_chunk_track(context, 1, "mic", mic, "chunks/0001/mic.wav");
      if (!outcome) std::abort();
    });
    at_engine = static_cast<double>(heap_at_engine.load() - before) / 1e6;
  }
  state.counters["peak_MB"] = peak;
  state.counters["engine_MB"] = at_engine;
  state.counters["pcm_MB"] = a.pcm_mb;
}

void BM_DenoiseChunkTrack(benchmark::State& state) {
  Archive& a = archive();
  const fs::path mic = chunk_mic(a);
  const fs::path out = a.dir.path() / "chunks/0001/mic_dn.wav";
  double peak = 0;
  for (auto _ : state) {
    peak = peak_mb([&] {
      if (!denoise::denoise_wav_file(mic, out)) std::abort();
    });
  }
  fs::remove(out);
  state.counters["peak_MB"] = peak;
  state.counters["pcm_MB"] = a.pcm_mb;
}

void BM_ExportMeetingWav(benchmark::State& state) {
  Archive& a = archive();
  TempDir elsewhere{"tamsu-archive-bench-export"};
  const fs::path out = elsewhere.path() / "meeting.wav";
  double peak = 0;
  for (auto _ : state) {
    peak = peak_mb([&] {
      if (!sessions::export_session_audio_file({a.dir.path() / "profile",
                                                a.dir.path() / "meeting.opus",
                                                sessions::AudioExportFormat::Wav, out}))
        std::abort();
    });
  }
  state.counters["peak_MB"] = peak;
  state.counters["pcm_MB"] = a.pcm_mb;
}

BENCHMARK(BM_DecodeMeetingOpus)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RehydrateFromArchive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TranscribeChunkTrack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DenoiseChunkTrack)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportMeetingWav)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
