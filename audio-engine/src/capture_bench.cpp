// The writer thread's work per buffer (what the capture stream once did on
// PipeWire's real-time thread): cut frames, stamp them, write them into the
// open chunk's file (plain, or sealed as in an encrypted library), count
// them and hand them to the live pipeline; the ring push that is all the
// stream callback does now; and a chunk track's close. Every call is timed
// on its own
// (docs/benchmarks-audio.md).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture_ring.hpp"
#include "capture_tracks.hpp"
#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::audio::detail {
namespace {

void run_callbacks(benchmark::State& state, const std::filesystem::path& folder) {
  const auto buffer_samples = static_cast<std::size_t>(state.range(0));
  CaptureTracks tracks{
      std::make_shared<TrackSlots>(CaptureTrack::Mic, std::make_shared<TrackCounters>()),
      std::make_shared<TrackSlots>(CaptureTrack::System, std::make_shared<TrackCounters>()),
      std::make_shared<ChunkGate>(), 16000};
  // The chunk jobs are carried out at once on this thread.
  InlineChunks streams(tracks);
  auto [frames_tx, frames_rx] = runtime::unbounded_channel<CapturedFrame>();
  carry_out_capture_command({CaptureCommand::SetMicFrames{frames_tx}}, tracks, streams);
  auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
  carry_out_capture_command(
      {CaptureCommand::OpenChunk{
          {std::move(answer_tx), std::make_shared<std::atomic<std::uint64_t>>(0)},
          1,
          folder / "mic.wav",
          folder / "system.wav"}},
      tracks, streams);
  auto answer = answer_rx.try_recv();
  if (!answer || !*answer) {
    state.SkipWithError("the chunk did not open");
    return;
  }

  // A 440 Hz tone, as a microphone would deliver it.
  std::vector<std::int16_t> samples(buffer_samples);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(
        8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 16000.0));
  }
  TrackFramer framer(tracks.mic, tracks.gate, 16000);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint64_t now_ns = 1'000'000'000;
  const auto step_ns = static_cast<std::uint64_t>(buffer_samples) * 62'500;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    framer.process(samples, now_ns);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
    now_ns += step_ns;
    // The live pipeline takes its frames on its own thread; here, untimed.
    if (frames_rx.size() > 1000) {
      while (frames_rx.try_recv()) {
      }
    }
  }
  carry_out_capture_command({CaptureCommand::Stop{}}, tracks, streams);

  std::sort(micros.begin(), micros.end());
  const auto at = [&](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = micros.back();
}

// `range(0)` samples a buffer: 341 is a 1024-frame quantum of a 48 kHz
// graph seen by a 16 kHz stream, 1024 the largest the server usually makes.
void BM_CaptureCallbackPlain(benchmark::State& state) {
  tamsu::testing::TempDir dir("tamsu-capture-bench");
  run_callbacks(state, dir.path());
}
BENCHMARK(BM_CaptureCallbackPlain)->Arg(341)->Arg(1024)->Iterations(30000)->UseManualTime();

void BM_CaptureCallbackSealed(benchmark::State& state) {
  sealfile::testing::SealedProfile profile;
  const auto chunk = profile.session("bench") / "chunks" / "0001";
  std::filesystem::create_directories(chunk);
  run_callbacks(state, chunk);
}
BENCHMARK(BM_CaptureCallbackSealed)->Arg(341)->Arg(1024)->Iterations(30000)->UseManualTime();

// What the stream callback does now: copy a buffer into the track's ring,
// 21.3 s of buffers at their real pace. A second thread drains the ring and
// then waits `range(1)` ms, as a writer stalled by a slow disk would; the
// callback's figures must not follow it, and no buffer may be lost.
void BM_CaptureRingPush(benchmark::State& state) {
  const auto buffer_samples = static_cast<std::size_t>(state.range(0));
  const auto writer_delay = std::chrono::milliseconds(state.range(1));
  CaptureRing ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<std::int16_t> out;
    while (!done.load()) {
      while (ring.pop(out)) {
      }
      std::this_thread::sleep_for(writer_delay > std::chrono::milliseconds::zero()
                                      ? writer_delay
                                      : std::chrono::milliseconds(1));
    }
  });
  std::vector<std::int16_t> samples(buffer_samples, 1000);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint64_t now_ns = 1'000'000'000;
  // Buffers come at the audio's own pace, as PipeWire delivers them.
  const auto period = std::chrono::nanoseconds(buffer_samples * 62'500);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ring.push(samples, now_ns));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
    now_ns += buffer_samples * 62'500;
  }
  done = true;
  writer.join();
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double fraction) {
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
  state.counters["lost_buffers"] = static_cast<double>(ring.lost_buffers());
}
BENCHMARK(BM_CaptureRingPush)->Args({341, 0})->Args({341, 200})->Iterations(1000)->UseManualTime();

// The close of one track of a 300-second chunk on the writer's thread,
// which flushes the file and its folder to the disk: `range(0)` seconds of
// the track still unwritten by the kernel at the close (300: the whole
// file, as on a disk that lags; 30: what the kernel's own write-back,
// which takes pages older than 30 s, leaves), `range(1)` 1 when sealed.
// Only the close is timed; the writer's ring holds 2.05 s meanwhile.
void BM_ChunkTrackClose(benchmark::State& state) {
  constexpr int kChunkSeconds = 300;
  constexpr int kFramesPerSecond = 50;
  const int dirty_seconds = static_cast<int>(state.range(0));
  const bool sealed = state.range(1) == 1;
  std::optional<sealfile::testing::SealedProfile> profile;
  std::optional<tamsu::testing::TempDir> plain;
  std::filesystem::path folder;
  if (sealed) {
    folder = profile.emplace().session("bench") / "chunks" / "0001";
  } else {
    folder = plain.emplace("tamsu-close-bench").path() / "chunks" / "0001";
  }
  std::filesystem::create_directories(folder);
  std::vector<std::int16_t> frame(320);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::int16_t>(
        8000 * std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 16000.0));
  std::vector<double> millis;
  for (auto _ : state) {
    auto writer = WavFrameWriter::open(folder / "mic.wav", 16000, common::real_clock());
    if (!writer) {
      state.SkipWithError("the track did not open");
      return;
    }
    for (int f = 0; f < kChunkSeconds * kFramesPerSecond; ++f) {
      if (f == (kChunkSeconds - dirty_seconds) * kFramesPerSecond) ::sync();
      if (!writer->write_frame(frame, 0)) {
        state.SkipWithError("a frame was refused");
        return;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const bool closed = writer->close().has_value();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    if (!closed) {
      state.SkipWithError("the close failed");
      return;
    }
    state.SetIterationTime(took.count());
    millis.push_back(took.count() * 1e3);
  }
  std::sort(millis.begin(), millis.end());
  state.counters["median_ms"] = millis[millis.size() / 2];
  state.counters["max_ms"] = millis.back();
}
BENCHMARK(BM_ChunkTrackClose)
    ->Args({300, 0})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Iterations(7)
    ->UseManualTime();

// A chunk switch on a disk whose flushes are slow (each fsync of a file or
// folder `range(0)` ms longer: 500 makes a chunk's close, three flushes a
// track, 3 s), on the writer's own thread with both rings fed at the
// audio's pace by a stand-in stream: chunk 1 for 1 s, the switch, chunk 2
// for 4 s, the close. Reported: the longest time the writer left the rings
// undrained, the samples that did not fit them (2.05 s each), and how long
// the switch's answer took (it comes once the old files are on the disk).
void BM_ChunkSwitchOnSlowDisk(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    tamsu::testing::TempDir dir("tamsu-switch-bench");
    for (const char* chunk : {"1", "2"}) std::filesystem::create_directories(dir.path() / chunk);
    CaptureTracks tracks{
        std::make_shared<TrackSlots>(CaptureTrack::Mic, std::make_shared<TrackCounters>()),
        std::make_shared<TrackSlots>(CaptureTrack::System, std::make_shared<TrackCounters>()),
        std::make_shared<ChunkGate>(), 16000};
    std::mutex drains_mutex;
    std::vector<std::chrono::steady_clock::time_point> drains;
    CaptureWriter writer(
        tracks, CaptureWriter::Options{.before_drain =
                                           [&] {
                                             std::lock_guard lock(drains_mutex);
                                             drains.push_back(std::chrono::steady_clock::now());
                                           },
                                       .cut_wait = kCutWait});
    if (!writer.start()) {
      state.SkipWithError("the writer did not start");
      return;
    }
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      const std::vector<std::int16_t> buffer(341, 1000);
      const auto period = std::chrono::nanoseconds(341 * 62'500);
      for (auto next = std::chrono::steady_clock::now(); streaming.load();) {
        next += period;
        std::this_thread::sleep_until(next);
        const std::uint64_t stamp = monotonic_now_ns();
        (void)tracks.mic->ring.push(buffer, stamp);
        (void)tracks.system->ring.push(buffer, stamp);
      }
    });
    const auto open = [&](std::uint32_t chunk) {
      auto [answer_tx, answer_rx] = runtime::unbounded_channel<OpenChunkResult>();
      const std::filesystem::path folder = dir.path() / std::to_string(chunk);
      writer.submit(ChunkJob{
          .kind = ChunkJob::Kind::Open,
          .cut_ns = monotonic_now_ns(),
          .chunk_index = chunk,
          .mic_target = WavFrameWriter::Target(folder / "mic.wav"),
          .system_target = WavFrameWriter::Target(folder / "system.wav"),
          .reply =
              OpenChunkReply{std::move(answer_tx), std::make_shared<std::atomic<std::uint64_t>>(0)},
          .answer = std::nullopt});
      return answer_rx.recv_timeout(std::chrono::seconds(30)).has_value();
    };
    bool answered = open(1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::optional<syncsafe::testing::SlowSyncs> disk;
    disk.emplace(dir.path(), delay);
    const auto switching = std::chrono::steady_clock::now();
    answered = open(2) && answered;
    const auto answer = std::chrono::steady_clock::now() - switching;
    std::this_thread::sleep_until(switching + std::chrono::seconds(4));
    auto [closed_tx, closed_rx] = runtime::unbounded_channel<CloseChunkResult>();
    writer.submit(ChunkJob{.kind = ChunkJob::Kind::Close,
                           .cut_ns = monotonic_now_ns(),
                           .chunk_index = 0,
                           .mic_target = std::nullopt,
                           .system_target = std::nullopt,
                           .reply = std::nullopt,
                           .answer = std::move(closed_tx)});
    answered = closed_rx.recv_timeout(std::chrono::seconds(30)).has_value() && answered;
    streaming = false;
    stream.join();
    (void)writer.stop(std::chrono::seconds(30));
    disk.reset();
    if (!answered) {
      state.SkipWithError("a chunk job was not answered");
      return;
    }
    std::chrono::steady_clock::duration longest{};
    std::lock_guard lock(drains_mutex);
    for (std::size_t i = 1; i < drains.size(); ++i) {
      if (drains[i] < switching) continue;
      longest = std::max(longest, drains[i] - drains[i - 1]);
    }
    state.SetIterationTime(std::chrono::duration<double>(longest).count());
    state.counters["undrained_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["lost_samples"] =
        static_cast<double>(tracks.mic->ring.lost_samples() + tracks.system->ring.lost_samples());
    state.counters["answer_ms"] = std::chrono::duration<double, std::milli>(answer).count();
  }
}
BENCHMARK(BM_ChunkSwitchOnSlowDisk)->Arg(0)->Arg(500)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tamsu::audio::detail
