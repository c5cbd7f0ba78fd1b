// The text passes of the live transcript's promotion over generated live
// transcripts of one, four and eight hours (live_lines_fixture.hpp: about
// 1,700 lines an hour over both tracks, with the copies the passes look
// for), the session in 15-minute chunks:
//
//   BM_PromoteQuality/H       measure_promote_quality (the bleed rate)
//   BM_PooledDupRate/H        measure_pooled_dup_rate
//   BM_TranscriptFromLive/H   build_transcript_from_live (the cross-track
//                             duplicates taken out, lines placed in chunks)
//
// Counters: `lines` given, `result` the rate or the segments kept, so that a
// run before and after a change shows the same answers.
#include <benchmark/benchmark.h>

#include "live_lines_fixture.hpp"

namespace {

using namespace tamsu::transcript;

constexpr std::uint32_t kHourMs = 3'600'000;

const std::vector<LiveLine>& lines_of(std::int64_t hours) {
  static std::vector<LiveLine> made[9];
  auto& lines = made[hours];
  if (lines.empty()) lines = fixture::live_lines(static_cast<std::uint32_t>(hours) * kHourMs, 7);
  return lines;
}

void BM_PromoteQuality(benchmark::State& state) {
  const auto& lines = lines_of(state.range(0));
  float rate = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rate = measure_promote_quality(lines));
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["result"] = rate;
}

void BM_PooledDupRate(benchmark::State& state) {
  const auto& lines = lines_of(state.range(0));
  float rate = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rate = measure_pooled_dup_rate(lines));
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["result"] = rate;
}

void BM_TranscriptFromLive(benchmark::State& state) {
  const auto& lines = lines_of(state.range(0));
  const auto chunks =
      fixture::live_chunks(static_cast<std::uint32_t>(state.range(0)) * kHourMs, kHourMs / 4);
  std::size_t kept = 0;
  for (auto _ : state) {
    const auto transcript =
        build_transcript_from_live(lines, chunks, "s", "live", 0, fixture::echo_answer);
    kept = 0;
    for (const auto& chunk : transcript.chunks)
      for (const auto& track : chunk.tracks) kept += track.segments.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["result"] = static_cast<double>(kept);
}

BENCHMARK(BM_PromoteQuality)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PooledDupRate)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscriptFromLive)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
