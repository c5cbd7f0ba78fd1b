// A whole summary run of a 3-hour meeting against a scripted model that
// answers each request after 1 s (counted, not slept): how many requests
// and tokens each context length costs, how many round trips follow one
// another, and the engine's own time (wall time less the time inside the
// transport) against that latency.
#include <chrono>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_meeting.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tamsu/summarize/summary_run.hpp"

namespace tamsu::summarize {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kScriptedLatencySeconds = 1.0;

// Replies of a full summary for the window asked: 10 action items, 6
// decisions, 6 open questions and 8 topics, partly repeating the windows
// before, as neighbouring windows do.
class ScriptedModel final : public ChatTransport {
 public:
  std::expected<json::JsonValue, ProviderError> complete(std::string_view system,
                                                         std::string_view user, std::string_view,
                                                         const json::JsonValue&) override {
    const Clock::time_point start = Clock::now();
    ++requests;
    tokens_sent += estimate_tokens(system) + estimate_tokens(user);
    const std::uint64_t w = requests;
    auto texts = [&](std::string_view what, std::uint64_t count) {
      json::JsonValue::List list;
      for (std::uint64_t i = 0; i < count; ++i) {
        list.emplace_back(fmt::format("{} {} about the {} plan for quarter {}", what,
                                      i + (w % 2) * count / 2, i % 2 ? "hiring" : "release", i));
      }
      return list;
    };
    json::JsonValue::List items;
    for (std::uint64_t i = 0; i < 10; ++i) {
      items.emplace_back(json::JsonValue::Object{
          {"text", fmt::format("Send the window {} report number {}", w % 3, i)},
          {"owner", i % 2 ? "Ana" : "Bo"},
          {"due", "Friday"}});
    }
    json::JsonValue reply = json::JsonValue::Object{
        {"tldr", fmt::format("We reviewed part {} of the plan. The release stays on Friday.", w)},
        {"action_items", std::move(items)},
        {"decisions", texts("Decision", 6)},
        {"open_questions", texts("Question", 6)},
        {"key_topics", texts("Topic", 8)}};
    inside += Clock::now() - start;
    return reply;
  }

  std::uint64_t requests = 0;
  std::uint64_t tokens_sent = 0;
  Clock::duration inside{};
};

SummaryRequest meeting(std::uint64_t notes_tokens) {
  SummaryRequest request;
  request.session_id = "tamsu-1700000000";
  request.title = "Quarterly planning";
  request.attendees = {{"Ana", AttendeeRole::Self},
                       {"Bo", AttendeeRole::Other},
                       {"Chen", AttendeeRole::Other},
                       {"Dana", AttendeeRole::Other}};
  while (estimate_tokens(request.notes) < notes_tokens)
    request.notes += "Check the hiring numbers. ";
  request.transcript = bench::generated_transcript(3);
  return request;
}

void BM_SummaryRun(benchmark::State& state) {
  const SummaryRequest request = meeting(static_cast<std::uint64_t>(state.range(1)));
  const std::optional<std::uint32_t> context =
      state.range(0) == 0
          ? std::nullopt
          : std::optional<std::uint32_t>(static_cast<std::uint32_t>(state.range(0)));
  ScriptedModel model;
  Clock::duration wall{};
  for (auto _ : state) {
    model = ScriptedModel{};
    const Clock::time_point start = Clock::now();
    auto summary = summarize_meeting(model, "ollama", "llama3.1", request, 1700000000, context,
                                     kJsonOnlyReplyHint);
    wall = Clock::now() - start;
    if (!summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(summary);
  }
  const double own_ms = std::chrono::duration<double, std::milli>(wall - model.inside).count();
  const double latency_ms = static_cast<double>(model.requests) * kScriptedLatencySeconds * 1000;
  state.counters["requests"] = static_cast<double>(model.requests);
  state.counters["round_trips"] = static_cast<double>(model.requests);
  state.counters["transcript_tokens"] = static_cast<double>(estimate_tokens(request.transcript));
  state.counters["tokens_sent"] = static_cast<double>(model.tokens_sent);
  state.counters["tokens_ratio"] = static_cast<double>(model.tokens_sent) /
                                   static_cast<double>(estimate_tokens(request.transcript));
  state.counters["own_ms"] = own_ms;
  state.counters["own_pct_of_latency"] = 100.0 * own_ms / latency_ms;
}
// The context (0: none, a cloud provider; the built-in model's 20480; local
// servers' 8192 and 4096) and the tokens of notes. 4096 leaves no window
// room beside 200 tokens of notes, so it also runs without notes.
BENCHMARK(BM_SummaryRun)
    ->Args({0, 200})
    ->Args({20480, 200})
    ->Args({8192, 200})
    ->Args({4096, 200})
    ->Args({4096, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::summarize
