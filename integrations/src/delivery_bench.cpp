// Webhook delivery and the delivery history, timed (figures in
// docs/benchmarks-integrations.md).
//
// BM_PostWebhook and BM_CurlPost post the same 250 kB document to the TLS
// test server, each on a fresh connection (a full handshake every time):
// the first through `post_webhook`, the second through the curl command
// line, so the difference is the delivery's own cost over libcurl's.
// BM_PushSealedSession sends a sealed three-hour session (a 36-chunk
// manifest, a 200 kB transcript, summary and notes) to the plain test
// server through `integration_push`; BM_PostItsPayload posts the same
// payload alone, so the difference is the push's reads, mark and line.
// BM_RefusalBlanked reads a 64 KiB refusal whose every byte repeats what
// was sent, beside one that repeats nothing.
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
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/speech_audio.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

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

// A sealed profile holding one three-hour session and a destination that
// takes every part of it.
struct SealedSession {
  sealfile::testing::CheapKdf cheap;
  sealfile::testing::SealedProfile sealed;
  vault::VaultState vault;
  http::testing::TestServer receiver{{.tls = false}};
  std::filesystem::path folder = sealed.session("tamsu-1780000000");
  std::string id;
  Payload payload;

  static void seal(const std::filesystem::path& path, const std::string& text) {
    if (!sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end())))
      std::abort();
  }

  SealedSession() {
    receiver.serve("/hook", {.status = 204});
    {
      auto lifecycle = vault.lock_lifecycle();
      if (!vault::create_vault(lifecycle, sealed.root(), vault, "Bench-7-harbour-Velvet-otter-21"))
        std::abort();
    }
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-1780000000";
    manifest.schema_version = 4;
    manifest.title = "Quarterly planning";
    manifest.created_at_unix_seconds = 1'780'000'000;
    for (std::uint32_t i = 0; i < 36; ++i) {
      records::ChunkManifest chunk;
      chunk.index = i;
      chunk.duration_seconds = 300;
      manifest.chunks.push_back(chunk);
    }
    seal(folder / "manifest.json", records::encode_session_manifest_pretty(manifest).value());
    std::string transcript = "# Transcript\n\n";
    for (int i = 0; transcript.size() < 200'000; ++i) {
      transcript += fmt::format(
          "[{:02}:{:02}:{:02}] **Speaker {}**: We ship on Friday, pending "
          "the vendor's answer on pricing.\n",
          i / 3600 % 24, i / 60 % 60, i % 60, i % 4);
    }
    seal(folder / "transcript.md", transcript);
    seal(folder / "summary.md", "## Decisions\n- Ship on Friday\n" + std::string(4000, 's'));
    seal(folder / "notes.md", "Agenda: pricing and hiring.\n" + std::string(2000, 'n'));
    records::UpsertIntegration request;
    request.name = "Everything";
    request.webhook_url = receiver.url("/hook");
    request.auth.type = records::WebhookAuthInput::Type::None;
    request.payloads = {true, true, true};
    auto view = upsert_integration(sealed.root(), vault, request);
    if (!view) std::abort();
    id = view->id;
    auto built = build_integration_payload(folder, request.payloads);
    if (!built) std::abort();
    payload = std::move(*built);
  }
};

SealedSession& sealed_session() {
  static SealedSession s;
  return s;
}

void BM_PushSealedSession(benchmark::State& state) {
  SealedSession& s = sealed_session();
  for (auto _ : state) {
    auto pushed = integration_push(s.vault, s.sealed.root(), s.folder, "tamsu-1780000000", s.id,
                                   PushOptions{});
    if (!pushed) state.SkipWithError(pushed.error().text.c_str());
  }
}
BENCHMARK(BM_PushSealedSession)->Unit(benchmark::kMillisecond);

void BM_PostItsPayload(benchmark::State& state) {
  SealedSession& s = sealed_session();
  records::IntegrationKind kind;
  kind.url = s.receiver.url("/hook");
  for (auto _ : state) {
    auto sent = post_webhook(kind, s.payload.document, "bench-key", Delivery{});
    if (!sent) state.SkipWithError(sent.error().text.c_str());
  }
  state.counters["payload_bytes"] = static_cast<double>(s.payload.document.size());
}
BENCHMARK(BM_PostItsPayload)->Unit(benchmark::kMillisecond);

// A 64 KiB refusal from the plain test server: /0 of letters that repeat
// nothing sent, /1 of "a" alone, where the address's path and query and the
// bearer token are "a" each, so that every byte is blanked.
void BM_RefusalBlanked(benchmark::State& state) {
  static http::testing::TestServer server{{.tls = false}};
  const bool repeats = state.range(0) == 1;
  const std::string body(64 * 1024, repeats ? 'a' : 'z');
  server.route("/a", [body](const http::testing::RecordedRequest&) {
    return http::testing::Reply{.status = 400, .body = body};
  });
  records::IntegrationKind kind;
  kind.url = server.url("/a?a");
  kind.auth = records::WebhookAuth{records::WebhookAuth::Type::Bearer, {}, "a"};
  for (auto _ : state) {
    auto sent = post_webhook(kind, "{}", "bench-key", Delivery{});
    if (sent || !sent.error().text.starts_with("webhook returned 400"))
      state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_RefusalBlanked)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
