// What the built-in model's worker exchange and the model listing cost
// beyond the other side's own time: a 60 kB structured request (a 20480-token
// window) to fake-tamsu-llm answering after a scripted 500 ms, 20 requests
// in a row on one process, and a list of 1,000 model ids from the fake
// provider answering after a scripted latency. Figures in
// docs/benchmarks-providers.md.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_inputs.hpp"
#include "fake_tamsu_llm.hpp"
#include "tamsu/providers-http/local_model.hpp"
#include "tamsu/providers-http/model_listing.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"

namespace tamsu::providers_http {
namespace {

using bench::median;
using bench::percentile;

namespace fake = tamsu::testing::fake_llm;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

std::shared_ptr<LocalModel> fake_model(int delay_ms) {
  // A write to a worker that died is an error of the write, as in the
  // program.
  std::signal(SIGPIPE, SIG_IGN);
  LocalModelOptions options;
  options.env = {{fake::kDelayEnv, std::to_string(delay_ms)}, {fake::kTextEnv, R"({"tldr":"ok"})"}};
  return new_local_model(fake::kProgram, "/models/bench.gguf", kBuiltinContextTokens,
                         std::move(options));
}

void BM_Structured60kBOwnTime(benchmark::State& state) {
  const double delay_ms = 500;
  auto model = fake_model(static_cast<int>(delay_ms));
  const std::string user = bench::transcript_text(60 * 1000);
  // The first request starts the worker; that start is not a request's cost.
  if (!local_structured_reply(*model, "Summarize.", "warm", &bench::summary_schema(),
                              kBuiltinOutputCap))
    std::abort();
  std::vector<double> own;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = local_structured_reply(*model, "Summarize.", user, &bench::summary_schema(),
                                      kBuiltinOutputCap);
    own.push_back(Millis(Clock::now() - start).count() - delay_ms);
    if (!got) std::abort();
  }
  state.counters["own_ms_median"] = median(own);
  state.counters["own_ms_p90"] = percentile(own, 0.9);
}
BENCHMARK(BM_Structured60kBOwnTime)->Iterations(20)->Unit(benchmark::kMillisecond);

// Twenty requests in a row, the first one starting the worker: one process
// serves them all.
void BM_TwentyRequestsOneProcess(benchmark::State& state) {
  std::vector<double> walls;
  std::set<int> processes;
  for (auto _ : state) {
    auto model = fake_model(0);
    const std::string user = bench::transcript_text(60 * 1000);
    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
      if (!local_structured_reply(*model, "Summarize.", user, &bench::summary_schema(),
                                  kBuiltinOutputCap))
        std::abort();
      if (auto pid = local_worker_pid(*model)) processes.insert(*pid);
    }
    walls.push_back(Millis(Clock::now() - start).count());
    stop_local_model(*model);
  }
  state.counters["processes_per_run"] =
      static_cast<double>(processes.size()) / static_cast<double>(walls.size());
  state.counters["ms_per_20_median"] = median(walls);
}
BENCHMARK(BM_TwentyRequestsOneProcess)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ListThousandModels(benchmark::State& state) {
  testing::FakeProviderServer fake;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(fmt::format("vendor/model-{:04}-instruct", 999 - i));
  fake.set_models(ids);
  const double latency_ms = 50;
  fake.set_latency(std::chrono::milliseconds(50));
  std::vector<double> own;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto got = list_models("ollama", std::nullopt, fake.origin());
    own.push_back(Millis(Clock::now() - start).count() - latency_ms);
    if (!got || got->size() != 1000) std::abort();
  }
  state.counters["own_ms_median"] = median(own);
  state.counters["own_ms_p90"] = percentile(own, 0.9);
}
BENCHMARK(BM_ListThousandModels)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::providers_http
