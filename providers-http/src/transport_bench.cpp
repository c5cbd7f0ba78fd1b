// What the transports cost beyond the provider's own time: a 200 kB
// completion against the fake provider answering after 200 ms, a body four
// times as large, 10,000 streamed events through the body callback, and the
// transport side by side with the curl program against llama-server.
// Figures in docs/benchmarks-providers.md.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_inputs.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/providers-http/chat_request.hpp"
#include "tamsu/providers-http/openai_compat.hpp"
#include "tamsu/providers-http/testing/fake_provider_server.hpp"
#include "tamsu/providers-http/testing/llama_server.hpp"
#include "tamsu/summarize/request.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::providers_http {
namespace {

using bench::median;
using bench::percentile;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// Wall times of `runs` completions of `user` against the fake.
std::vector<double> complete_times(testing::FakeProviderServer& fake, const std::string& user,
                                   int runs) {
  // Made before the clock starts, so building the client is not part of any measured time.
  auto client = new_openai_compat_client(std::nullopt, fake.base_url(), "m", false);
  std::vector<double> walls;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto got = client->complete("Summarize.", user, "emit_summary", bench::summary_schema());
    walls.push_back(Millis(Clock::now() - start).count());
    // A failed completion may return much sooner than a real one and would pull the figures down,
    // so the whole benchmark stops.
    if (!got) std::abort();
  }
  return walls;
}

void BM_Complete200kBOwnTime(benchmark::State& state) {
  testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"ok"})");
  const std::string user = bench::transcript_text(200 * 1000);
  // Must match the latency set on the next line: it is the part subtracted from each wall time.
  const double latency_ms = 200;
  fake.set_latency(std::chrono::milliseconds(200));
  std::vector<double> own;
  std::vector<double> beside_fake;
  for (auto _ : state) {
    // Each pass gives two figures. With a wall time of 203 ms and a fake that held the request for
    // 201.2 ms, the first is 3 ms against the nominal latency and the second 1.8 ms against the
    // real one.
    const double wall = complete_times(fake, user, 1).front();
    own.push_back(wall - latency_ms);
    // The time the fake itself held the request (its wait overshoots a
    // little) is not ours either.
    fake.server().wait_idle();
    // Each pass sends one request, so the last one recorded belongs to the wall time just taken.
    const auto seen = fake.server().requests().back();
    beside_fake.push_back(wall - Millis(seen.replied_at - seen.received_at).count());
  }
  state.counters["own_ms_median"] = median(own);
  state.counters["own_ms_p90"] = percentile(own, 0.9);
  state.counters["beside_fake_ms_median"] = median(beside_fake);
}
// A fixed count, because every pass waits at least 200 ms; it also gives the median and the 90th
// percentile a known number of samples.
BENCHMARK(BM_Complete200kBOwnTime)->Iterations(30)->Unit(benchmark::kMillisecond);

// The part of the above spent before anything is sent.
void BM_RequestBody200kB(benchmark::State& state) {
  // The address only has to be well formed: the loop builds requests and never sends one.
  auto client = new_openai_compat_client(std::nullopt, "http://127.0.0.1:1/v1", "m", false);
  const std::string user = bench::transcript_text(200 * 1000);
  for (auto _ : state) {
    auto request = build_openai_request(
        *client,
        openai_request_body(*client, "Summarize.", user, "emit_summary", bench::summary_schema()));
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_RequestBody200kB)->Unit(benchmark::kMicrosecond);

void BM_FourTimesTheBody(benchmark::State& state) {
  testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"ok"})");
  const std::string small = bench::transcript_text(200 * 1000);
  const std::string large = bench::transcript_text(800 * 1000);
  std::vector<double> small_walls;
  std::vector<double> large_walls;
  for (auto _ : state) {
    // Interleaved, so a busy moment of the machine falls on both.
    small_walls.push_back(complete_times(fake, small, 1).front());
    large_walls.push_back(complete_times(fake, large, 1).front());
  }
  state.counters["ms_200kB"] = median(small_walls);
  state.counters["ms_800kB"] = median(large_walls);
  // About 4 means that the time grows with the body, as 2 ms against 8 ms would. A clearly larger
  // ratio points to work that grows faster than the size, a smaller one to fixed costs.
  state.counters["ratio"] = median(large_walls) / median(small_walls);
}
BENCHMARK(BM_FourTimesTheBody)->Iterations(150)->Unit(benchmark::kMillisecond);

void BM_TenThousandEvents(benchmark::State& state) {
  testing::FakeProviderServer fake;
  std::vector<std::string> pieces;
  // The doubled braces are literal ones for the formatter, so piece 0 is a JSON chunk whose
  // content is "word 0 ". The pieces are made once and reused by every pass.
  for (int i = 0; i < 10000; ++i) {
    pieces.push_back(
        fmt::format(R"({{"choices":[{{"index":0,"delta":{{"content":"word {} "}}}}]}})", i));
  }
  std::vector<double> beyond;
  std::vector<double> totals;
  const std::string url = fake.base_url("/v1/chat/completions");
  const auto body = *json::parse_json(R"({"model":"m","stream":true,"messages":[]})");
  for (auto _ : state) {
    // A queued reply serves one request, so each pass queues its own, before the clock starts.
    fake.server().enqueue(std::string(testing::kChatPath), http::testing::sse_reply(pieces));
    auto request = build_chat_completion_request(url, std::nullopt, body);
    std::size_t events = 0;
    std::string partial;
    http::StreamHandlers handlers;
    // What a server-sent events reader does with each block: split it into
    // lines and pick out the data lines.
    handlers.on_body = [&](std::span<const std::uint8_t> block) {
      // A block can end in the middle of a line, so the bytes are collected and only finished
      // lines are counted. "data: {a" followed by "b}" and a newline counts as one event, when the
      // second block arrives.
      partial.append(reinterpret_cast<const char*>(block.data()), block.size());
      std::size_t at = 0;
      for (auto end = partial.find('\n'); end != std::string::npos;
           at = end + 1, end = partial.find('\n', at)) {
        if (std::string_view(partial).substr(at, end - at).starts_with("data: ")) ++events;
      }
      // Drops everything up to the last newline found and keeps the unfinished rest for the next
      // block. Without a newline the position is still 0 and nothing is removed.
      partial.erase(0, at);
      return true;
    };
    const auto start = Clock::now();
    auto head = http::post(blocking_client(std::chrono::seconds(60)).options, *request, handlers);
    const auto done = Clock::now();
    // A stream that lost events would look fast, so a pass counts only if all 10,000 arrived.
    if (!head || events != 10000) {
      state.SkipWithError(head ? fmt::format("{} events", events).c_str()
                               : head.error().message.c_str());
      return;
    }
    fake.server().wait_idle();
    const auto written = fake.server().requests().back().replied_at;
    // The time from the fake's last write to the return of the call: what the client still needed
    // once everything was sent. The total beside it also contains the fake's own writing.
    beyond.push_back(Millis(done - written).count());
    totals.push_back(Millis(done - start).count());
  }
  state.counters["beyond_writes_ms_median"] = median(beyond);
  state.counters["transfer_ms_median"] = median(totals);
}
BENCHMARK(BM_TenThousandEvents)->Iterations(10)->Unit(benchmark::kMillisecond);

// A three-hour meeting: a turn every five seconds from four speakers.
std::string three_hour_transcript() {
  static constexpr std::string_view kSpeakers[] = {"Ana", "Bo", "Chen", "Dana"};
  std::string out = "# Transcript: Quarterly planning\n\n";
  // 720 turns of five seconds make an hour, so there are 2160. The last, number 2159, starts at
  // 10795 s and is stamped 02:59:55.
  for (int turn = 0; turn < 3 * 720; ++turn) {
    const int at = turn * 5;
    out += fmt::format("[{:02}:{:02}:{:02}] **{}**: ", at / 3600, at / 60 % 60, at % 60,
                       kSpeakers[turn % 4]);
    out += "we should ship the release on Friday and review the risks with the owners next ";
    out += fmt::format("week, item {}\n", turn);
  }
  return out;
}

// The engine's whole summary run over this transport: the fake answers each
// request after 20 ms; our own time is the wall time less that latency.
void BM_SummaryRunOverHttp(benchmark::State& state) {
  testing::FakeProviderServer fake;
  fake.set_chat_content(R"({"tldr":"We met.","decisions":["Ship"]})");
  const std::chrono::milliseconds latency(20);
  fake.set_latency(latency);
  summarize::SummaryRequest request;
  request.session_id = "tamsu-1";
  request.title = "Quarterly planning";
  request.transcript = three_hour_transcript();
  // The argument 0 stands for an unset context, since a benchmark argument can't be absent.
  const std::optional<std::uint32_t> context =
      state.range(0) == 0 ? std::nullopt : std::optional<std::uint32_t>(state.range(0));
  std::vector<double> own;
  std::size_t requests = 0;
  for (auto _ : state) {
    auto backend =
        new_chat_completions_backend("ollama", fake.base_url(), std::nullopt, "m", context);
    // The fake keeps the requests of earlier passes, so the number sent in this pass is the
    // difference between two counts.
    const std::size_t before = fake.server().requests().size();
    const auto start = Clock::now();
    auto summary = backend->summarize(request, 1700000000);
    const double wall = Millis(Clock::now() - start).count();
    if (!summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      return;
    }
    requests = fake.server().requests().size() - before;
    // One latency is taken off per request, which fits requests sent one after another. With 5
    // requests and a wall time of 112 ms, 100 ms are the fake's and 12 ms ours.
    own.push_back(wall - static_cast<double>(requests) * static_cast<double>(latency.count()));
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["transcript_kB"] = static_cast<double>(request.transcript.size()) / 1000;
  state.counters["own_ms_median"] = median(own);
  // Sets our time against the total waiting time of a run: 12 ms beside 100 ms gives 12 percent.
  // The request count is that of the last pass.
  state.counters["own_share_of_latency_pct"] =
      100 * median(own) / (static_cast<double>(requests) * static_cast<double>(latency.count()));
}
BENCHMARK(BM_SummaryRunOverHttp)->Arg(0)->Arg(8192)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SideBySideWithCurl(benchmark::State& state) {
  // Declared before the server, so it is destroyed after it and the directory outlasts the process
  // using it.
  tamsu::testing::TempDir dir("tamsu-bench-llama");
  auto server = testing::LlamaServer::start(dir.path());
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto client = new_openai_compat_client(std::nullopt, (*server)->base_url(), "tiny", false);
  // A short answer keeps the model's own work small, so that the transport's share shows. It is
  // set before the body is made from this client, so both sides start from the same settings.
  client->max_tokens = 16;
  const std::string user = bench::transcript_text(2000);
  const auto body =
      openai_request_body(*client, "Summarize.", user, "emit_summary", bench::summary_schema());
  const auto body_file = dir.path() / "body.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // curl reads it.
  std::ofstream(body_file) << body;
  const std::string url = chat_completions_url((*server)->base_url());
  // curl sends the file byte for byte and throws the answer away, so printing it costs nothing.
  const common::ChildCommand curl{
      .program = "curl",
      .args = {"-s", "-o", "/dev/null", "-H", "content-type: application/json", "--data-binary",
               "@" + body_file.string(), url},
      .stdout_mode = common::ChildStream::Null,
      .stderr_mode = common::ChildStream::Null};
  // The server keeps the prompt's state: the first request pays for it, for
  // neither side.
  (void)client->complete("Summarize.", user, "emit_summary", bench::summary_schema());
  std::vector<double> ours;
  std::vector<double> theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    (void)client->complete("Summarize.", user, "emit_summary", bench::summary_schema());
    ours.push_back(Millis(Clock::now() - start).count());
    start = Clock::now();
    // This time includes starting the curl process, which the transport beside it doesn't have to
    // do.
    auto ran = common::run_child(curl, std::chrono::seconds(60));
    theirs.push_back(Millis(Clock::now() - start).count());
    if (!ran || !ran->status.success()) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.counters["transport_ms_median"] = median(ours);
  state.counters["curl_ms_median"] = median(theirs);
  // Below 1 the transport was faster than running curl.
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_SideBySideWithCurl)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::providers_http
