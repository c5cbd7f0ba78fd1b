// The import of phone sessions beside the floor the same work has on this
// machine: a one-hour session (four 15-minute 48 kHz AAC chunks made by
// ffmpeg) imported into a sealed profile beside `ffmpeg -i chunk.m4a -ac 1
// -ar 16000 -f s16le -` of the four chunks one after another plus the sealed
// WAV writes of the same samples, with the peak resident memory; a
// re-import whose claim holds the audio (records only), there and on its
// own, many times; and the origin index over 2,000 sealed sessions, 200 of
// them renumbered.
// docs/benchmarks-phone-sync.md holds the figures.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/phone_sync/import.hpp"
#include "tamsu/phone_sync/inbox.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/origins.hpp"
#include "tamsu/phone_sync/testing/origin_lookup.hpp"
#include "tamsu/phone_sync/testing/phone_envelope.hpp"
#include "tamsu/phone_sync/testing/phone_sessions.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using Clock = std::chrono::steady_clock;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "import bench: %s failed\n", what);
  std::abort();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr int kChunks = 4;
constexpr int kChunkSeconds = 900;

// The four chunks, made once: a tone and noise, 48 kHz AAC.
const std::vector<std::string>& hour_chunks(const fs::path& dir) {
  static const std::vector<std::string> chunks = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < kChunks; ++i) {
      const fs::path path = dir / fmt::format("chunk{}.m4a", i);
      require(
          common::run_child({.program = "ffmpeg",
                             .args = {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      fmt::format("sine=frequency={}:sample_rate=48000:"
                                                  "duration={}",
                                                  300 + 50 * i, kChunkSeconds),
                                      "-c:a", "aac", "-b:a", "96k", path.string()}},
                            std::chrono::minutes(10))
              .has_value(),
          "ffmpeg encode");
      out.push_back(slurp(path));
    }
    return out;
  }();
  return chunks;
}

struct Phone {
  sealfile::testing::SealedProfile profile;
  phone_sync::PhoneInbox inbox{profile.root() / "sync.bench.inbox"};
  sealfile::ContentKeyPair me = sealfile::new_content_key_pair();
  fs::path sessions() const { return profile.root() / "sessions"; }

  void stage(std::string_view name, std::string_view body) {
    require(inbox
                .store_staged_file("phone-A", "tamsu-5", name, common::sha256_tagged_hex(body),
                                   syncsafe::as_bytes(body))
                .has_value(),
            "stage");
  }
  std::expected<std::string, phone_sync::ImportError> import() {
    phone_sync::ImportContext context;
    context.inbox = &inbox;
    context.sessions_dir = sessions();
    context.device_id = "phone-A";
    context.session = "tamsu-5";
    context.keys = {&me.secret, "desk-1"};
    context.paired = {"phone-A"};
    return phone_sync::import_phone_session(context);
  }
};

std::vector<std::string> chunk_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i < kChunks; ++i) paths.push_back(fmt::format("chunks/{:04}/mic.m4a", i + 1));
  return paths;
}

void BM_ImportOneHourSession(benchmark::State& state) {
  const fs::path scratch = fs::temp_directory_path() / "tamsu-import-bench";
  fs::create_directories(scratch);
  const auto& chunks = hour_chunks(scratch);
  for (auto _ : state) {
    Phone phone;
    const std::vector<std::string> paths = chunk_paths();
    phone.stage("manifest.json", phone_sync::testing::phone_manifest("tamsu-5", paths));
    for (int i = 0; i < kChunks; ++i)
      phone.stage(paths[static_cast<std::size_t>(i)], chunks[static_cast<std::size_t>(i)]);
    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    require(phone.import().has_value(), "import");
    const double import_seconds = seconds_since(start);
    // Measured before the floor below holds its own samples.
    state.counters["import_s"] = import_seconds;
    state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024;
    state.counters["peak_rss_before_mib"] = static_cast<double>(rss_before) / 1024;

    // The floor: ffmpeg's decode of the four chunks in turn, then the
    // sealed WAV writes of the same samples.
    const auto floor_start = Clock::now();
    std::vector<std::vector<std::int16_t>> pcm;
    for (int i = 0; i < kChunks; ++i) {
      auto run = common::run_child({.program = "ffmpeg",
                                    .args = {"-nostdin", "-loglevel", "error", "-i",
                                             (scratch / fmt::format("chunk{}.m4a", i)).string(),
                                             "-ac", "1", "-ar", "16000", "-f", "s16le", "-"}},
                                   std::chrono::minutes(10));
      require(run.has_value(), "ffmpeg decode");
      std::vector<std::int16_t> samples(run->stdout_bytes.size() / 2);
      std::memcpy(samples.data(), run->stdout_bytes.data(), samples.size() * 2);
      pcm.push_back(std::move(samples));
    }
    const double decode_floor = seconds_since(floor_start);
    double write_floor = 0;
    {
      const fs::path folder = phone.profile.session("tamsu-1");
      const auto write_start = Clock::now();
      for (int i = 0; i < kChunks; ++i) {
        const fs::path path = folder / fmt::format("chunks/{:04}/mic.wav", i + 1);
        fs::create_directories(path.parent_path());
        require(sealfile::write_session_file_atomic({path, pcm[static_cast<std::size_t>(i)], 16000})
                    .has_value(),
                "sealed write");
      }
      write_floor = seconds_since(write_start);
    }
    pcm.clear();
    pcm.shrink_to_fit();

    state.counters["floor_s"] = decode_floor + write_floor;
    state.counters["ratio"] = import_seconds / (decode_floor + write_floor);

    // A re-import whose claim holds the audio: records only.
    const auto record = phone_sync::read_imported_marker(phone.inbox, "phone-A", "tamsu-5");
    require(record.has_value(), "record");
    records::Claim claim;
    claim.held_audio = record->at("audio");
    phone.stage("manifest.json", phone_sync::testing::phone_manifest("tamsu-5", paths));
    phone.stage("transcript.json",
                phone_sync::testing::transcript_json(1'700'000'000, std::nullopt, false));
    require(records::serialize_claim(phone.inbox.dir(), "phone-A", "tamsu-5", claim).has_value(),
            "claim");
    const auto again = Clock::now();
    require(phone.import().has_value(), "re-import");
    state.counters["records_only_ms"] = seconds_since(again) * 1000;
  }
  fs::remove_all(scratch);
}
BENCHMARK(BM_ImportOneHourSession)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The records-only re-import alone, many times over one session of four
// short chunks (the audio is not read, so its length does not matter): the
// staging of the manifest, transcript and claim is left out of the time.
void BM_RecordsOnlyReimport(benchmark::State& state) {
  Phone phone;
  const std::vector<std::string> paths = chunk_paths();
  const std::string manifest = phone_sync::testing::phone_manifest("tamsu-5", paths);
  phone.stage("manifest.json", manifest);
  for (const std::string& path : paths) phone.stage(path, phone_sync::testing::phone_audio().m4a);
  require(phone.import().has_value(), "import");
  const auto record = phone_sync::read_imported_marker(phone.inbox, "phone-A", "tamsu-5");
  require(record.has_value(), "record");
  records::Claim claim;
  claim.held_audio = record->at("audio");
  const std::string transcript =
      phone_sync::testing::transcript_json(1'700'000'000, std::nullopt, false);
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    phone.stage("manifest.json", manifest);
    phone.stage("transcript.json", transcript);
    require(records::serialize_claim(phone.inbox.dir(), "phone-A", "tamsu-5", claim).has_value(),
            "claim");
    state.ResumeTiming();
    const auto start = Clock::now();
    require(phone.import().has_value(), "re-import");
    slowest = std::max(slowest, seconds_since(start) * 1000);
  }
  state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_RecordsOnlyReimport)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OriginIndex_2000Sessions(benchmark::State& state) {
  sealfile::testing::SealedProfile profile;
  const fs::path sessions = profile.root() / "sessions";
  for (int i = 0; i < 2000; ++i) {
    const bool renumbered = i % 10 == 0;
    const std::string id = renumbered ? fmt::format("tamsu-{}", 900'000'000'000 + i)
                                      : fmt::format("tamsu-{}", 1'000 + i);
    const std::string manifest =
        renumbered ? fmt::format(R"({{"schema_version":2,"origin_device":"phone-{}",)"
                                 R"("origin_session":"tamsu-{}"}})",
                                 i % 3, i)
                   : std::string(R"({"schema_version":2})");
    const fs::path folder = profile.session(id);
    require(
        sealfile::write_session_bytes(folder / "manifest.json",
                                      std::vector<std::uint8_t>(manifest.begin(), manifest.end()))
            .has_value(),
        "manifest");
  }
  // /1: cold, every session key unwrapped afresh (the first index after an
  // unlock); /0: the keys cached, as after the library's first listing.
  const bool cold = state.range(0) == 1;
  std::size_t indexed = 0;
  (void)phone_sync::index_sessions_by_origin(sessions);
  for (auto _ : state) {
    state.PauseTiming();
    // Every renumbered manifest read, none kept from the last run.
    phone_sync::testing::forget_origin_entries();
    if (cold) {
      sealfile::sealing_state().clear_sealing_keys();
      sealfile::sealing_state().hold_content_key(profile.content_key().secret.clone());
    }
    state.ResumeTiming();
    const auto index = phone_sync::index_sessions_by_origin(sessions);
    indexed = 0;
    for (const auto& [device, by_session] : index) indexed += by_session.size();
  }
  require(indexed == 200, "index size");
}
BENCHMARK(BM_OriginIndex_2000Sessions)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
