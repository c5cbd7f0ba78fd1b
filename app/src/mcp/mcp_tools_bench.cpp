// The assistant endpoint's `list_sessions` over a generated sealed library
// of 2,000 finalized sessions (a sealed manifest each, with a title and two
// tags), called through the application's tool host as the endpoint calls
// it, with the library index warm: 25 rows (the default) and every row.
// docs/benchmarks-mcp.md holds the figures.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/app/mcp/mcp_commands.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace {

using namespace tamsu;

constexpr std::size_t kSessions = 2000;

// Members are built in declaration order: `sealed` comes first because `state` is made from its
// root folder, and the constructor body then finds the shell ready.
struct Library {
  sealfile::testing::SealedProfile sealed;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(sealed.root());
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();
  std::shared_ptr<app::McpServices> services = std::make_shared<app::McpServices>();
  app::InMemoryShell shell;

  Library() {
    shell.states().manage(state);
    shell.states().manage(vault);
    shell.states().manage(services);
    services->host = app::make_mcp_tool_host(shell);
    // The callback holds `this`, so a Library has to stay where it was built; library_of_2000
    // hands it out by reference only.
    services->library_context = [this] {
      library::LibraryContext context;
      context.profile_dir = sealed.root();
      return context;
    };
    services->library_error_text = [](const library::LibraryError& e) { return e.text; };
    auto lifecycle = vault->lock_lifecycle();
    // A failed setup step aborts the run, since no benchmark state exists here to report an error
    // through.
    if (!vault::create_vault(lifecycle, sealed.root(), *vault, "Vq7-plinth-Marrow-9zebra-quill")) {
      std::abort();
    }
    for (std::size_t i = 0; i < kSessions; ++i) {
      records::SessionManifest manifest;
      // Ids and creation times step by one hour, so no two sessions share either: session 0 is
      // tamsu-1700000000, session 1 is tamsu-1700003600.
      manifest.session_id = fmt::format("tamsu-{}", 1700000000 + i * 3600);
      manifest.created_at_unix_seconds = static_cast<std::int64_t>(1700000000 + i * 3600);
      manifest.finalized_at_unix_seconds = manifest.created_at_unix_seconds + 3700;
      manifest.title = fmt::format("Weekly review {}", i);
      // Seven is no multiple of 20, so the two tags always differ: session 15 gets tag-15 and
      // tag-02. Each of the 20 tags ends up on 200 sessions.
      manifest.tag_ids = {fmt::format("tag-{:02}", i % 20), fmt::format("tag-{:02}", (i + 7) % 20)};
      auto bytes = records::encode_session_manifest_pretty(manifest);
      if (!bytes ||
          !sealfile::write_session_bytes(sealed.session(manifest.session_id) / "manifest.json",
                                         std::vector<std::uint8_t>(bytes->begin(), bytes->end()))) {
        std::abort();
      }
    }
    // The manifests went straight to disk, past the index, so any index built earlier would not
    // know them.
    library::invalidate_library_index();
  }
};

Library& library_of_2000() {
  // Built on the first call and shared by both benchmarks, outside the timed loop.
  static Library library;
  return library;
}

void list_sessions(benchmark::State& state, const char* arguments) {
  Library& library = library_of_2000();
  // Parsed once before the loop, so the timing covers the tool call and not the reading of its
  // arguments.
  const auto parsed = json::parse_json(arguments);
  // The first call reads every manifest; the measured ones find the index.
  if (!library.services->host->call_tool("list_sessions", *parsed).ok) {
    state.SkipWithError("list_sessions failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto outcome = library.services->host->call_tool("list_sessions", *parsed);
    bytes = outcome.text.size();
    benchmark::DoNotOptimize(outcome);
  }
  // The size of the last reply, to read the time against how much text was produced.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_McpListSessions25Warm(benchmark::State& s) { list_sessions(s, "{}"); }
// The limit has to follow kSessions, or this no longer asks for every row.
void BM_McpListSessionsAllWarm(benchmark::State& s) { list_sessions(s, R"({"limit":2000})"); }

BENCHMARK(BM_McpListSessions25Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McpListSessionsAllWarm)->Unit(benchmark::kMillisecond);

}  // namespace
