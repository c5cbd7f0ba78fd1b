// The delivery history as the interface reads it: `integration_history`
// through its row, 200 entries from a store of 8,000 lines (rolled at
// 400 KiB), each named from the library index of 2,000 sealed sessions
// (the index warm, as after the library's first listing); from the newest,
// and after skipping 1,800. Figures in docs/benchmarks-integrations.md.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/app/integrations/integrations_commands.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/command_call.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace {

using namespace tamsu;

// Smaller than the count of history lines, so that sessions repeat in the history.
constexpr int kSessions = 2000;

// The order of the members matters: `state` is built from the root of `profile`, and the
// dispatcher keeps a pointer to `shell`, so it is declared last and destroyed first.
struct History {
  sealfile::testing::SealedProfile profile;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(profile.root());
  std::shared_ptr<app::IntegrationServices> services = std::make_shared<app::IntegrationServices>();
  app::InMemoryShell shell;
  std::unique_ptr<app::Dispatcher> dispatcher;

  // Any failed step aborts the process, since timings over a partly filled profile would mean
  // nothing.
  History() {
    for (int n = 0; n < kSessions; ++n) {
      records::SessionManifest manifest;
      // The ids run from tamsu-1780000000 to tamsu-1780001999, and the history lines below build
      // theirs from the same base so that each finds its session.
      manifest.session_id = fmt::format("tamsu-{}", 1'780'000'000 + n);
      manifest.schema_version = 4;
      manifest.created_at_unix_seconds = 1'780'000'000 + n;
      manifest.title = fmt::format("Weekly planning {}", n);
      const std::string text = records::encode_session_manifest_pretty(manifest).value();
      if (!sealfile::write_session_bytes(profile.session(manifest.session_id) / "manifest.json",
                                         std::vector<std::uint8_t>(text.begin(), text.end())))
        std::abort();
    }
    // One entry is reused for all lines; only its time and session id change in the loop.
    records::IntegrationHistoryEntry entry;
    entry.meeting_id = "mtg-2f1c9a7e-4b3d-4e8f-9a61-0c2d5e7f8a90";
    entry.integration_id = "0b9e4c2a-6f1d-4a7b-8c3e-5d2f1a9b7c64";
    entry.integration_name = "Zapier — meeting notes";
    entry.kind = "webhook";
    entry.payloads_sent = {"summary", "notes", "transcript"};
    entry.status = "error: provider: webhook returned 503 Service Unavailable: try again later";
    for (int i = 0; i < 8000; ++i) {
      entry.at_unix_seconds = 1'780'000'000 + i;
      entry.session_id = fmt::format("tamsu-{}", 1'780'000'000 + i % kSessions);
      if (!integrations::append_integration_history(profile.root(), entry)) std::abort();
    }
    // Takes the root by value, so the callback does not depend on this object's address.
    services->library_context = [root = profile.root()] {
      library::LibraryContext context;
      context.profile_dir = root;
      return context;
    };
    shell.states().manage(state);
    shell.states().manage(services);
    dispatcher = std::make_unique<app::Dispatcher>(
        app::DispatcherConfig{&shell, {}, app::integration_command_rows()});
    // Loaded once here, so that the first timed call does not pay for building the index.
    if (!library::load_library_index(services->library_context())) std::abort();
  }
};

// Built on the first call and shared by both skip values and by the repeated runs the benchmark
// library makes to settle its iteration count; the set-up stays outside the timed loop.
History& history() {
  static History h;
  return h;
}

void BM_HistoryWithTitles(benchmark::State& state) {
  History& h = history();
  const std::string args = fmt::format(R"({{"limit":200,"skip":{}}})", state.range(0));
  for (auto _ : state) {
    const app::CommandAnswer answer = app::call_command(*h.dispatcher, "integration_history", args);
    // A reply without titles would skip the work being measured and look fast, so it is reported
    // as an error.
    if (!answer.resolved || answer.text.find("Weekly planning") == std::string::npos)
      state.SkipWithError("no titled reply");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_HistoryWithTitles)->Arg(0)->Arg(1800)->Unit(benchmark::kMillisecond);

}  // namespace
