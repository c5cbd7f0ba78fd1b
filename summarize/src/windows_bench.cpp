// The cost of deciding and cutting windows for a long meeting: the token
// estimate of the whole transcript, the windows at the budgets of a 4096,
// 8192 and 20480-token context, and every window's fenced prompt.
#include <benchmark/benchmark.h>

#include "bench_meeting.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/summarize/windows.hpp"

namespace tamsu::summarize {
namespace {

constexpr std::uint64_t kBudgets[] = {1036, 4210, 12198};

void BM_WindowsAndPrompts(benchmark::State& state) {
  SummaryRequest request;
  request.transcript = bench::generated_transcript(static_cast<int>(state.range(0)));
  request.attendees = {{"Ana", AttendeeRole::Self}, {"Bo", AttendeeRole::Other}};
  // The request of each window, as the run builds it: everything but the
  // transcript copied once.
  SummaryRequest part = request;
  part.transcript.clear();
  std::uint64_t windows = 0;
  std::uint64_t prompt_bytes = 0;
  for (auto _ : state) {
    windows = 0;
    prompt_bytes = 0;
    benchmark::DoNotOptimize(estimate_tokens(request.transcript));
    for (std::uint64_t budget : kBudgets) {
      const std::vector<std::string> parts = window_transcript(request.transcript, budget);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        part.transcript = parts[i];
        prompt_bytes += build_fenced_user_prompt(part, PromptPart{i + 1, parts.size()}).size();
      }
      windows += parts.size();
    }
  }
  state.counters["kB"] = static_cast<double>(request.transcript.size()) / 1000.0;
  state.counters["tokens"] = static_cast<double>(estimate_tokens(request.transcript));
  state.counters["windows"] = static_cast<double>(windows);
  state.counters["prompt_kB"] = static_cast<double>(prompt_bytes) / 1000.0;
}
BENCHMARK(BM_WindowsAndPrompts)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_EstimateTokens(benchmark::State& state) {
  const std::string transcript = bench::generated_transcript(3);
  for (auto _ : state) benchmark::DoNotOptimize(estimate_tokens(transcript));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(transcript.size()));
}
BENCHMARK(BM_EstimateTokens)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tamsu::summarize
