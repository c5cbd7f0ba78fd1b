// A phone's hello of 10,000 sessions with five inputs each (about 4 MiB
// compact), read as a `HelloRequest` and, for comparison, as a value tree.
// Set TAMSU_HELLO_BENCH_FILE to a path to have the document written there
// too (docs/benchmarks-json.md reads it with Python's json.loads).
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/records/sync_hello.hpp"

namespace {

using namespace tamsu;

// Built once, on the first call, and then shared by both benchmarks, so they read identical bytes
// and neither times the building.
const std::string& hello_body() {
  static const std::string body = [] {
    constexpr const char* kInputs[] = {"manifest", "transcript", "speakers", "notes",
                                       "live_transcript"};
    std::string out = R"({"v":5,"device_id":"phone-1","sessions":[)";
    for (int i = 0; i < 10'000; ++i) {
      if (i > 0) out.push_back(',');
      // Doubled braces are fmt's escape for single ones. The inputs object opened here stays open
      // until the text after the inner loop closes it.
      out += fmt::format(R"({{"id":"tamsu-{}","inputs":{{)", 1'700'000'000 + i);
      for (int k = 0; k < 5; ++k) {
        if (k > 0) out.push_back(',');
        // The number differs for every input: session 2, input 3 gives 13, written as 0d behind 38
        // zeros.
        out += fmt::format(R"("{}":"sha256:{:040x}")", kInputs[k], i * 5 + k);
      }
      out += fmt::format(R"(}},"artifacts":[],"content":{{}},"audio":null,"meta":null}})");
    }
    out += R"(],"tombstones":[],"profile":{"tags":"t","contacts":"c"}})";
    if (const char* path = std::getenv("TAMSU_HELLO_BENCH_FILE")) {
      std::ofstream(path, std::ios::binary) << out;
    }
    return out;
  }();
  return body;
}

// Each pass also pays for destroying the request, as it goes out of scope inside the loop.
void BM_ReadHelloRequest(benchmark::State& state) {
  const std::string& body = hello_body();
  for (auto _ : state) {
    auto request = records::deserialize_hello_request(body);
    // The count guards against timing a read that succeeded but lost sessions.
    if (!request || request->sessions.size() != 10'000) state.SkipWithError("hello refused");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  // Reports the document's size beside the timing.
  state.counters["doc_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ReadHelloRequest)->Unit(benchmark::kMillisecond);

// Runs the generic parser over the same text, so the gap to the typed reader shows what building
// the tree costs.
void BM_ReadHelloValueTree(benchmark::State& state) {
  const std::string& body = hello_body();
  for (auto _ : state) {
    auto value = json::parse_json(body);
    if (!value) state.SkipWithError("hello refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadHelloValueTree)->Unit(benchmark::kMillisecond);

}  // namespace
