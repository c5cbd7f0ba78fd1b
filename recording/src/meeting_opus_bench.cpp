// Building meeting.opus for a 30-minute session (six chunks of 300 s, a
// microphone and a system track at 16 kHz): the memory the build takes on
// top of what the process held before it (the rise of the peak resident
// set), beside the session's interleaved samples, and its time. One build
// a process, since the peak only ever rises.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/recording/compress.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 16000;
constexpr std::uint32_t kChunks = 6;
constexpr std::size_t kChunkSamples = std::size_t{300} * kRate;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "meeting opus bench: %s\n", what.c_str());
  std::abort();
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

records::SessionManifest write_session(const fs::path& folder) {
  records::SessionManifest manifest;
  manifest.session_id = "bench";
  manifest.meeting_id = "m";
  manifest.sample_rate = kRate;
  std::vector<std::int16_t> samples(kChunkSamples);
  for (std::uint32_t index = 1; index <= kChunks; ++index) {
    const std::string dir = fmt::format("chunks/{:04}/", index);
    fs::create_directories(folder / dir);
    for (const char* track : {"mic.wav", "system.wav"}) {
      const double hz = track[0] == 'm' ? 300.0 : 700.0;
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(
            3000.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
      if (!sealfile::write_session_file_atomic({folder / (dir + track), samples, kRate}))
        fail("write a track");
    }
    records::ChunkManifest chunk;
    chunk.index = index;
    chunk.mic_wav_relative = dir + "mic.wav";
    chunk.system_wav_relative = dir + "system.wav";
    chunk.audio_samples = kChunkSamples;
    manifest.chunks.push_back(chunk);
  }
  return manifest;
}

void BM_BuildMeetingOpus(benchmark::State& state) {
  tamsu::testing::TempDir dir("tamsu-meeting-opus-bench");
  const records::SessionManifest manifest = write_session(dir.path());
  const double before = peak_rss_mb();
  for (auto _ : state) {
    auto built = build_meeting_opus(dir.path(), manifest, 24);
    if (!built) fail(built.error().to_string());
    benchmark::DoNotOptimize(*built);
  }
  state.counters["peak_rise_mb"] = peak_rss_mb() - before;
  state.counters["samples_mb"] =
      static_cast<double>(kChunks * kChunkSamples * 2 * sizeof(std::int16_t)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BuildMeetingOpus)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tamsu::recording
