// A session's diarization with voice models of the real ones' size and shape
// (random weights, written by make_voice_models.py: "resnet34", 6.6 M
// parameters; "segmentation-full", 1.5 M), over generated two-track
// meetings: bursts of 2 to 8 s from four far-end voices and the user, one
// transcript segment each, in chunks of 300 s.
//
//   BM_DiarizeMeeting/10, /60   the whole run on a 10- and a 60-minute
//                               meeting, both sides (Both), 4 speakers
//                               expected
//   BM_EncodeWindow             one 8 s window through the voice encoder
//   BM_SegmentWindow            one 10 s window through the segmentation model
//
// Counters of a meeting: `rtf` the wall time over the meeting's length; the
// run's own four timings (`segmentation_s`, `embedding_s`, `clustering_s`,
// `split_merge_s`, from its log); `turns` the embedded windows; `cpu_s` the
// processor time of every thread of the process while it ran; `peak_rss_mib`
// the highest resident memory while it ran; `threads` the encoder's
// (finalize_thread_count(): half the processors this process may use; the
// segmentation model takes at most 4). Run it under `taskset` to choose them.
// TAMSU_DIARIZE_BENCH_SESSIONS names a folder the meetings are written to and
// kept in (for running another diarizer on the same audio); by default they
// go to a temporary folder.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "session_fixture.hpp"
#include "tamsu/diarize/local_diarization.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/segmentation.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using voiceprints::testing::ToneSpan;

constexpr std::uint32_t kChunkMs = 300000;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

// The models, written once, in the folder the encoder is loaded from; the
// folder goes when the program ends.
const fs::path& model_dir() {
  static const tamsu::testing::TempDir dir("tamsu-diarize-bench-models");
  static const bool written = [] {
    if (!voiceprints::testing::write_voice_models(
            dir.path(),
            {{"resnet34", "model.onnx"}, {"segmentation-full", "segmentation-3.0.onnx"}})) {
      fail("python3-onnx could not write the models");
    }
    ::setenv("TAMSU_VOICEPRINT_DIR", dir.path().c_str(), 1);
    return true;
  }();
  (void)written;
  return dir.path();
}

// A meeting of `minutes`: turns of one of five voices (four far-end, the
// user on the microphone) one after another, 2 to 8 s each with 0.3 to
// 1.2 s between them.
fs::path write_meeting(const fs::path& root, std::uint32_t minutes) {
  const double pitches[] = {voiceprints::testing::kLowVoice, voiceprints::testing::kMiddleVoice,
                            voiceprints::testing::kHighVoice, voiceprints::testing::kHighestVoice,
                            2000.0};
  std::mt19937 random(minutes);
  std::uniform_int_distribution<std::uint32_t> voice(0, 4);
  std::uniform_int_distribution<std::uint32_t> length(2000, 8000);
  std::uniform_int_distribution<std::uint32_t> gap(300, 1200);
  diarize::testing::SessionFixture session(root / ("meeting-" + std::to_string(minutes)));
  const std::uint32_t chunks = minutes * 60000 / kChunkMs;
  for (std::uint32_t c = 0; c < chunks; ++c) {
    std::vector<ToneSpan> far;
    std::vector<ToneSpan> user;
    std::vector<records::Segment> far_segments;
    std::vector<records::Segment> user_segments;
    for (std::uint32_t at = gap(random); at + 2000 < kChunkMs;) {
      const std::uint32_t who = voice(random);
      const std::uint32_t end = std::min(at + length(random), kChunkMs);
      (who == 4 ? user : far).push_back({at, end, pitches[who]});
      (who == 4 ? user_segments : far_segments).push_back(diarize::testing::spoken(at, end));
      at = end + gap(random);
    }
    session.add_chunk(c + 1, voiceprints::testing::tone_track(kChunkMs, user, c),
                      voiceprints::testing::tone_track(kChunkMs, far, c + 1000));
    session.mic_segments(c) = std::move(user_segments);
    session.system_segments(c) = std::move(far_segments);
  }
  session.write();
  return session.folder;
}

// The highest resident memory since the last reset, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0.0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The processor time, user and system, of every thread of the process, in
// seconds.
double process_cpu_s() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(use.ru_utime) + s(use.ru_stime);
}

void BM_DiarizeMeeting(benchmark::State& state) {
  model_dir();
  const auto minutes = static_cast<std::uint32_t>(state.range(0));
  tamsu::testing::TempDir temporary("tamsu-diarize-bench");
  const char* keep = std::getenv("TAMSU_DIARIZE_BENCH_SESSIONS");
  const fs::path folder =
      write_meeting(keep != nullptr ? fs::path(keep) : temporary.path(), minutes);
  for (auto _ : state) {
    log::Capture capture;
    reset_peak_rss();
    const auto started = std::chrono::steady_clock::now();
    const double cpu_before = process_cpu_s();
    auto outcome = diarize::run_local_diarization({.folder = folder,
                                                   .session_id = folder.filename().string(),
                                                   .expected_speakers = 4,
                                                   .track = diarize::DiarizeTrack::Both});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu = process_cpu_s() - cpu_before;
    if (!outcome) fail(outcome.error().display());
    state.SetIterationTime(wall);
    state.counters["rtf"] = wall / (minutes * 60.0);
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["speakers"] = outcome->speakers;
    for (const log::CapturedRecord& record : capture.records()) {
      const std::size_t at = record.message.find(": segmentation ");
      if (at == std::string::npos) continue;
      double segmentation = 0, embedding = 0, clustering = 0, split_merge = 0;
      unsigned long turns = 0;
      if (std::sscanf(record.message.c_str() + at,
                      ": segmentation %lfs, embedding %lfs (%lu turn(s)), clustering %lfs, "
                      "split/merge %lfs",
                      &segmentation, &embedding, &turns, &clustering, &split_merge) == 5) {
        state.counters["segmentation_s"] = segmentation;
        state.counters["embedding_s"] = embedding;
        state.counters["clustering_s"] = clustering;
        state.counters["split_merge_s"] = split_merge;
        state.counters["turns"] = static_cast<double>(turns);
      }
    }
  }
  state.counters["threads"] = static_cast<double>(runtime::finalize_thread_count());
}
BENCHMARK(BM_DiarizeMeeting)
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_EncodeWindow(benchmark::State& state) {
  model_dir();
  auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
  if (!encoder) fail(encoder.error().display());
  const auto audio = voiceprints::testing::tone_track(8000, {{0, 8000}});
  for (auto _ : state) benchmark::DoNotOptimize(voiceprints::encode_pcm(*encoder, audio));
  state.counters["threads"] = static_cast<double>(runtime::finalize_thread_count());
}
BENCHMARK(BM_EncodeWindow)->Unit(benchmark::kMillisecond);

void BM_SegmentWindow(benchmark::State& state) {
  model_dir();
  auto model = voiceprints::load_segmentation_model();
  if (!model) fail(model.error().display());
  const auto audio = voiceprints::testing::tone_track(10000, {{1000, 4000}, {5000, 9000}});
  std::vector<float> samples(audio.begin(), audio.end());
  for (float& x : samples) x /= 32768.0F;
  std::vector<voiceprints::SpeakerProbabilities> probabilities;
  for (auto _ : state) {
    if (auto ran = voiceprints::segment_window(*model, samples, probabilities); !ran) {
      fail(ran.error().display());
    }
  }
}
BENCHMARK(BM_SegmentWindow)->Unit(benchmark::kMillisecond);

}  // namespace
