// Webhook delivery and the delivery history, timed (figures in
// docs/benchmarks-integrations.md).
//
// BM_PostWebhook and BM_CurlPost post the same 250 kB document to the TLS
// test server, each on a fresh connection (a full handshake every time):
// the first through `post_webhook`, the second through the curl command
// line, so the difference is the delivery's own cost over libcurl's.
// BM_HistoryPage reads 200 entries from a store of about 2 MB of lines,
// from the newest (0) and after skipping 1,800.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/integrations/integrations.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/records/integrations.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::integrations {
namespace {

std::string document_of(std::size_t bytes) {
  std::string notes;
  notes.reserve(bytes);
  while (notes.size() < bytes) notes += "We ship on Friday, pending the vendor's answer. ";
  notes.resize(bytes);
  return fmt::format(R"({{"meeting":{{"title":"Vendor sync"}},"notes":"{}","source":"tamsu"}})",
                     notes);
}

struct Receiver {
  http::testing::TestServer server{{.tls = true}};
  std::string document = document_of(250'000);
  tamsu::testing::TempDir dir{"tamsu-delivery-bench"};
  std::filesystem::path payload = dir.path() / "payload.json";
  Receiver() {
    server.serve("/hook", {.status = 204});
    std::ofstream(payload, std::ios::binary) << document;
  }
};

Receiver& receiver() {
  static Receiver r;
  return r;
}

void BM_PostWebhook(benchmark::State& state) {
  Receiver& r = receiver();
  records::IntegrationKind kind;
  kind.url = r.server.url("/hook");
  const Delivery delivery{.sleeper = nullptr, .ca_file = r.server.ca_file()};
  for (auto _ : state) {
    auto sent = post_webhook(kind, r.document, "bench-key", delivery);
    if (!sent) state.SkipWithError(sent.error().text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.document.size()));
}
BENCHMARK(BM_PostWebhook)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly();

void BM_CurlPost(benchmark::State& state) {
  Receiver& r = receiver();
  const std::vector<std::string> command = {"curl",
                                            "-s",
                                            "-o",
                                            "/dev/null",
                                            "--cacert",
                                            r.server.ca_file().string(),
                                            "-H",
                                            "content-type: application/json",
                                            "--data-binary",
                                            "@" + r.payload.string(),
                                            r.server.url("/hook")};
  for (auto _ : state) {
    if (!tamsu::testing::run_program(command)) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.document.size()));
}
BENCHMARK(BM_CurlPost)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly();

// A store of about 2 MB of entries as a hand push writes them.
struct FullHistory {
  tamsu::testing::TempDir profile{"tamsu-history-bench"};
  FullHistory() {
    records::IntegrationHistoryEntry entry;
    entry.meeting_id = "mtg-2f1c9a7e-4b3d-4e8f-9a61-0c2d5e7f8a90";
    entry.integration_id = "0b9e4c2a-6f1d-4a7b-8c3e-5d2f1a9b7c64";
    entry.integration_name = "Zapier — meeting notes";
    entry.kind = "webhook";
    entry.payloads_sent = {"summary", "notes", "transcript"};
    entry.status = "error: provider: webhook returned 503 Service Unavailable: try again later";
    for (int i = 0; i < 8000; ++i) {
      entry.at_unix_seconds = 1'780'000'000 + i;
      entry.session_id = fmt::format("tamsu-{}", 1'780'000'000 + i);
      if (!append_integration_history(profile.path(), entry)) std::abort();
    }
  }
};

FullHistory& history() {
  static FullHistory h;
  return h;
}

void BM_HistoryPage(benchmark::State& state) {
  const auto& profile = history().profile.path();
  const auto skip = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto page = read_integration_history(profile, 200, skip);
    if (page.size() != 200) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(1800)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::integrations
