// The migration runner's cost where nothing is left to migrate: a run over a
// profile whose record lists every id (what every unlock after the first
// pays), and a first run over generated sealed libraries of 200 and 2,000
// sessions whose speakers are all linked already (the contacts migration
// still reads every manifest). Writes and key-file writes are counted.
// docs/benchmarks-migrations.md holds the figures.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/migrations/record.hpp"
#include "tamsu/migrations/runner.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/mtime.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;

constexpr std::string_view kPassphrase = "correct horse battery staple";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "migrations bench: %s failed\n", what);
  std::abort();
}

// A sealed profile with an open vault and `sessions` finalized sessions.
class BenchProfile {
 public:
  explicit BenchProfile(int sessions) {
    profile::AppState::Options options;
    options.profile_dir = sealed_.root();
    options.host_name = "bench-host";
    app_ = std::make_unique<profile::AppState>(std::move(options));
    {
      auto lifecycle = vault_.lock_lifecycle();
      require(vault::create_vault(lifecycle, dir(), vault_, kPassphrase).has_value(),
              "create vault");
    }
    for (int i = 0; i < sessions; ++i) {
      records::SessionManifest manifest;
      manifest.session_id = fmt::format("s{:05}", i);
      manifest.created_at_unix_seconds = 1700000000 + i;
      manifest.sample_rate = 16000;
      manifest.channels = 1;
      manifest.meeting_id = manifest.session_id;
      for (std::uint32_t cluster = 0; cluster < 2; ++cluster) {
        records::SpeakerLabel label;
        label.cluster_id = cluster;
        label.display_name = fmt::format("Person {}", cluster);
        label.contact_id = fmt::format("c-{}", cluster);
        manifest.speaker_map.push_back(label);
      }
      require(recording::write_initial_manifest(dir() / "sessions" / manifest.session_id, manifest)
                  .has_value(),
              "write manifest");
    }
  }

  const fs::path& dir() const { return sealed_.root(); }
  migrations::MigrationServices services() {
    migrations::MigrationServices out;
    out.app = app_.get();
    out.vault = &vault_;
    // The caller's thread alone: the passes would record as they end.
    out.thread_job = [](std::string_view) { return std::optional<migrations::MigrationJob>(); };
    return out;
  }
  fs::path marker() const { return dir() / "migrations.json"; }

 private:
  sealfile::testing::CheapKdf kdf_;
  sealfile::testing::SealedProfile sealed_;
  std::unique_ptr<profile::AppState> app_;
  vault::VaultState vault_;
};

// Every id recorded: the record is read, nothing runs, nothing is written.
void BM_RunEverythingRecorded(benchmark::State& state) {
  BenchProfile profile(0);
  migrations::MigrationRunner runner(profile.services());
  runner.run();
  syncsafe::testing::WriteFaults counted(profile.dir(), 1'000'000'000);
  for (auto _ : state) runner.run();
  state.counters["writes"] = static_cast<double>(counted.steps());
}
BENCHMARK(BM_RunEverythingRecorded)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A first run (no record) over the library: the table and in-line phases.
void BM_FirstRunOverSessions(benchmark::State& state) {
  BenchProfile profile(static_cast<int>(state.range(0)));
  const fs::path keys = profile.dir() / "keys.vault.json";
  const auto sealed_at = tamsu::testing::mtime_ns(keys);
  migrations::MigrationRunner runner(profile.services());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(profile.marker());
    state.ResumeTiming();
    runner.run();
  }
  require(migrations::read_applied_migrations(profile.marker()).applied.size() == 14,
          "every id recorded");
  state.counters["key_file_writes"] = tamsu::testing::mtime_ns(keys) == sealed_at ? 0 : 1;
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstRunOverSessions)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
