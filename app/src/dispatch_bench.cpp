/*
 * Measures the cost of answering one small synchronous command. The dispatcher and its table are
 * built once, outside the timed loop; each pass then sends 100000 calls, so building the call, its
 * responder and a copy of the parsed payload counts towards the result.
 */
#include <benchmark/benchmark.h>

#include "tamsu/app/commands.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

struct AppState {
  static constexpr std::string_view state_name = "AppState";
};

// One synchronous command with two wire arguments and a state object, the
// shape of most of the interface's calls.
void BM_DispatchSyncCalls(benchmark::State& state) {
  InMemoryShell shell;
  shell.states().manage(std::make_shared<AppState>());
  DispatcherConfig config;
  config.shell = &shell;
  config.commands.push_back({"set_session_speaker_label",
                             CommandMode::Sync,
                             {{"sessionId", ArgType::Text}, {"clusterId", ArgType::U32}},
                             {"AppState"},
                             false,
                             [](CommandContext& ctx) -> CommandResult {
                               benchmark::DoNotOptimize(ctx.u32("clusterId"));
                               return JsonText{"null"};
                             }});
  for (CommandDef& row : shell_command_rows()) config.commands.push_back(std::move(row));
  Dispatcher dispatcher(std::move(config));

  auto payload = json::parse_json(R"({"sessionId":"2024-05-01_10-00-00","clusterId":3})");
  int answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      InvokeCall call{"set_session_speaker_label", Payload(*payload), "main",
                      Responder([&](JsonText) { ++answered; }, [&](JsonText) {})};
      dispatcher.invoke_handler(call);
    }
  }
  // The counter holds the number of calls made. The rate flag divides it by the measured time and
  // the invert flag turns that over, giving seconds per call: 10 iterations in 0.5 s are 1000000
  // calls, so 5e-7 s, shown as 500n.
  state.counters["per_call_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSyncCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::app
