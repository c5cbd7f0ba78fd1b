// The desktop's side of a hello announcing 200 settled sessions (each with
// its import record, a sealed summary and notes), with the artifact digest
// cache cold and then warm, and the fetch of one summary among those 200
// imported sessions with the cache warm. The origin index is the import's
// and comes in as a port: here an in-memory map, so its cost is not in
// these figures. docs/benchmarks-phone-sync.md holds them.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/artifacts.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/testing/artifact_digests.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;

constexpr int kSessions = 200;

void age(const fs::path& path) {
  const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Library {
  sealfile::testing::SealedProfile profile;
  phone_sync::PhoneInbox inbox{profile.root() / "sync.desk.inbox"};
  records::SyncIdentity desktop = *phone_sync::create_sync_identity();
  phone_sync::IdentitySigningKey key = *phone_sync::identity_signing_key(desktop);
  std::string phone = "0123456789abcdef0123456789abcdef";
  std::string body;
  std::string summary_id;

  Library() {
    std::string sessions;
    for (int i = 1; i <= kSessions; ++i) {
      const std::string id = fmt::format("tamsu-{}", i);
      const fs::path folder = profile.session(id);
      std::ofstream(folder / "manifest.json")
          << fmt::format(R"({{"origin_device":"{}","origin_session":"{}"}})", phone, id);
      records::SessionSummary summary;
      summary.session_id = id;
      summary.markdown = fmt::format("Summary of meeting {}.", i);
      const std::string text = records::summary_to_json(summary);
      if (i == kSessions / 2) summary_id = common::sha256_tagged_hex(text);
      (void)sealfile::write_session_bytes(folder / "summary.json",
                                          std::vector<std::uint8_t>(text.begin(), text.end()));
      (void)sealfile::write_session_bytes(folder / "notes.md",
                                          std::vector<std::uint8_t>({'#', ' ', 'n'}));
      age(folder / "summary.json");
      age(folder / "notes.md");
      const std::string digest = common::sha256_tagged_hex(id);
      (void)phone_sync::write_imported_marker(inbox, phone, id,
                                              {{"manifest", digest}, {"transcript", digest}});
      sessions += fmt::format(
          R"({}{{"id":"{}","inputs":{{"manifest":"{}","transcript":"{}"}},"artifacts":[]}})",
          i == 1 ? "" : ",", id, digest, digest);
    }
    body = fmt::format(R"({{"v":5,"device_id":"{}","sessions":[{}]}})", phone, sessions);
  }

  phone_sync::OriginPorts origins() const {
    phone_sync::OriginPorts ports;
    ports.index = [] { return phone_sync::OriginIndex{}; };
    ports.folder_origin = [this](const fs::path&) {
      return phone_sync::FolderOrigin{phone_sync::FolderOrigin::Kind::Origin, phone};
    };
    return ports;
  }
};

Library& library() {
  static Library made;
  return made;
}

void run_hello(benchmark::State& state, bool cold) {
  Library& lib = library();
  phone_sync::ExchangeContext context{
      lib.inbox, lib.profile.root() / "sessions", lib.phone, "", lib.key, lib.origins()};
  for (auto _ : state) {
    if (cold) phone_sync::testing::forget_artifact_digests();
    auto outcome = phone_sync::apply_hello_exchange(context, lib.body);
    if (outcome.reply.offers.size() != 2 * kSessions) state.SkipWithError("offers missing");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_HelloOf200SettledColdCache(benchmark::State& state) { run_hello(state, true); }
void BM_HelloOf200SettledWarmCache(benchmark::State& state) { run_hello(state, false); }

void BM_FetchSummaryAmong200WarmCache(benchmark::State& state) {
  Library& lib = library();
  const auto origins = lib.origins();
  const fs::path sessions = lib.profile.root() / "sessions";
  (void)phone_sync::fetch_artifact(lib.inbox, sessions, lib.phone, std::nullopt, lib.summary_id,
                                   origins);
  for (auto _ : state) {
    auto bytes = phone_sync::fetch_artifact(lib.inbox, sessions, lib.phone, std::nullopt,
                                            lib.summary_id, origins);
    if (!bytes) state.SkipWithError("not found");
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_HelloOf200SettledColdCache)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HelloOf200SettledWarmCache)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FetchSummaryAmong200WarmCache)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
