// The migration runner's cost where nothing is left to migrate: a run over a
// profile whose record lists every id (what every unlock after the first
// pays), and a first run over generated sealed libraries of 200 and 2,000
// sessions whose speakers are all linked already (the contacts migration
// still reads every manifest). Writes and key-file writes are counted.
//
// The seal: ten plain half-hour sessions (two 16 kHz tracks each, about
// 1.2 GB) sealed in place, beside what a user would otherwise run over the
// same tree (`cp -a` of it and two `sha256sum` passes); one two-hour track;
// and the seal's run over a sealed library of 200 and 2,000 sessions, which
// only looks. Peak memory growth is the resident peak over the resident
// size before the run (the peak is reset first).
//
// A first run over 1,000 sessions an older build left, with each table
// row's own time: what a first unlock of such a library waits for.
// docs/benchmarks-migrations.md holds the figures.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/library/contact_store.hpp"
#include "tamsu/migrations/record.hpp"
#include "tamsu/migrations/runner.hpp"
#include "tamsu/migrations/seal.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sealfile/stream.hpp"
#include "tamsu/sealfile/testing/cheap_kdf.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"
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

// Session `i`'s manifest naming two speakers, "Person 0" and "Person 1",
// linked to contacts c-0 and c-1 or to none.
records::SessionManifest two_speaker_manifest(int i, bool linked) {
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
    if (linked) label.contact_id = fmt::format("c-{}", cluster);
    manifest.speaker_map.push_back(label);
  }
  return manifest;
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
      const records::SessionManifest manifest = two_speaker_manifest(i, true);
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
  const std::uint64_t derivations = sealfile::testing::argon2id_derivations();
  for (auto _ : state) runner.run();
  state.counters["writes"] = static_cast<double>(counted.steps());
  state.counters["argon2id_derivations"] =
      static_cast<double>(sealfile::testing::argon2id_derivations() - derivations);
}
BENCHMARK(BM_RunEverythingRecorded)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A first run (no record) over the library: the table and in-line phases.
void BM_FirstRunOverSessions(benchmark::State& state) {
  BenchProfile profile(static_cast<int>(state.range(0)));
  const fs::path keys = profile.dir() / "keys.vault.json";
  const auto sealed_at = tamsu::testing::mtime_ns(keys);
  const std::uint64_t derivations = sealfile::testing::argon2id_derivations();
  migrations::MigrationRunner runner(profile.services());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(profile.marker());
    state.ResumeTiming();
    runner.run();
  }
  // The ten table rows, this machine's five steps and the inbox's two.
  require(migrations::read_applied_migrations(profile.marker()).applied.size() == 17,
          "every id recorded");
  state.counters["key_file_writes"] = tamsu::testing::mtime_ns(keys) == sealed_at ? 0 : 1;
  state.counters["argon2id_derivations"] =
      static_cast<double>(sealfile::testing::argon2id_derivations() - derivations);
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FirstRunOverSessions)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A first run over a library an older build left: every session has a
// transcript but no diarization run, its speaker names in meta.json's old
// map, and manifest labels not yet linked to the contact of their name.
// Each table row's time is a counter of its own (ms).
void BM_FirstRunOverOlderSessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  std::map<std::string, double> spent;
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = std::make_unique<BenchProfile>(0);
    {
      library::LibraryContext ctx;
      ctx.profile_dir = profile->dir();
      require(library::edit_contacts(ctx,
                                     [](records::ContactsFile& file) {
                                       library::upsert_contact_record(file, "Person 0",
                                                                      std::nullopt, 1700000000);
                                     })
                  .has_value(),
              "write contacts");
    }
    for (int i = 0; i < sessions; ++i) {
      records::SessionManifest manifest = two_speaker_manifest(i, false);
      manifest.finalized_at_unix_seconds = manifest.created_at_unix_seconds + 100;
      const fs::path folder = profile->dir() / "sessions" / manifest.session_id;
      require(recording::write_initial_manifest(folder, manifest).has_value(), "write manifest");
      records::SessionTranscript transcript;
      transcript.session_id = manifest.session_id;
      std::ofstream(folder / "transcript.json")
          << *records::serialize_session_transcript(transcript);
      std::ofstream(folder / "meta.json")
          << R"({"schema_version":1,"speaker_map":{"0":{"display_name":"Ann","updated_at_unix_seconds":10}}})";
    }
    auto services = profile->services();
    using Clock = std::chrono::steady_clock;
    std::string current;
    Clock::time_point since;
    auto close_current = [&] {
      if (!current.empty())
        spent[current] += std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    };
    services.before_migration = [&](std::string_view id) {
      close_current();
      current = std::string(id);
      since = Clock::now();
    };
    migrations::MigrationRunner runner(std::move(services));
    state.ResumeTiming();
    runner.run();
    state.PauseTiming();
    close_current();
    profile.reset();
    state.ResumeTiming();
  }
  for (const auto& [id, ms] : spent) {
    if (ms / static_cast<double>(state.iterations()) >= 1.0)
      state.counters[id] = ms / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_FirstRunOverOlderSessions)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The process's resident size and its peak since the last reset, in KiB.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A canonical 16 kHz mono WAV of `seconds`, written a MiB at a time.
void write_track(const fs::path& path, std::uint64_t seconds, double hz) {
  fs::create_directories(path.parent_path());
  const std::uint64_t data = seconds * 16000 * 2;
  const auto header = sealfile::wav_header_bytes(
      {16000, 1, 16}, static_cast<std::uint32_t>(data + 36), static_cast<std::uint32_t>(data));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  std::vector<char> block(1 << 20);
  std::uint64_t sample = 0;
  for (std::uint64_t written = 0; written < data;) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), data - written);
    for (std::uint64_t i = 0; i + 1 < n; i += 2, ++sample) {
      const auto v = static_cast<std::int16_t>(std::lround(
          6000.0 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(sample) / 16000)));
      block[i] = static_cast<char>(v & 0xff);
      block[i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  require(static_cast<bool>(out), "write a track");
}

// A sealed profile whose sessions are written plain, as a build before
// sealing left them: finalized, one chunk of `seconds` per track.
class PlainLibrary {
 public:
  PlainLibrary(int sessions, std::uint64_t seconds, int tracks) {
    for (int i = 0; i < sessions; ++i) {
      records::SessionManifest manifest;
      manifest.session_id = fmt::format("s{:03}", i);
      manifest.meeting_id = manifest.session_id;
      manifest.created_at_unix_seconds = 1700000000 + i * 10000;
      manifest.finalized_at_unix_seconds = manifest.created_at_unix_seconds + 4000;
      manifest.sample_rate = 16000;
      manifest.channels = 1;
      records::ChunkManifest chunk;
      chunk.index = 1;
      chunk.started_at_unix_seconds = manifest.created_at_unix_seconds;
      chunk.ended_at_unix_seconds =
          chunk.started_at_unix_seconds + static_cast<std::int64_t>(seconds);
      chunk.mic_wav_relative = "chunks/0001/mic.wav";
      if (tracks > 1) chunk.system_wav_relative = "chunks/0001/system.wav";
      manifest.chunks.push_back(chunk);
      const fs::path folder = dir() / "sessions" / manifest.session_id;
      fs::create_directories(folder);
      auto encoded = records::encode_session_manifest_pretty(manifest);
      require(encoded.has_value(), "encode manifest");
      std::ofstream(folder / "manifest.json") << *encoded;
      write_track(folder / "chunks/0001/mic.wav", seconds, 440);
      if (tracks > 1) write_track(folder / "chunks/0001/system.wav", seconds, 660);
    }
  }
  const fs::path& dir() const { return sealed_.root(); }
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir() / "sessions"))
      if (entry.is_regular_file()) total += entry.file_size();
    return total;
  }

 private:
  sealfile::testing::SealedProfile sealed_;
};

void seal_library(benchmark::State& state, int sessions, std::uint64_t seconds, int tracks) {
  double peak_mib = 0;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto library = std::make_unique<PlainLibrary>(sessions, seconds, tracks);
    bytes = static_cast<double>(library->bytes());
    migrations::SealRun run;
    run.profile = library->dir();
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto sealed = migrations::migrate_seal_sessions(run, std::stop_token());
    state.PauseTiming();
    require(sealed && *sealed == static_cast<std::uint64_t>(sessions), "seal the library");
    peak_mib = std::max(
        peak_mib,
        static_cast<double>(status_kib("VmHWM:") - std::min(before, status_kib("VmHWM:"))) / 1024);
    library.reset();
    state.ResumeTiming();
  }
  state.counters["peak_growth_mib"] = peak_mib;
  state.counters["bytes"] = bytes;
  state.counters["MB_per_s"] =
      benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Ten plain half-hour sessions of two tracks sealed in place.
void BM_SealTenHalfHourSessions(benchmark::State& state) { seal_library(state, 10, 1800, 2); }
BENCHMARK(BM_SealTenHalfHourSessions)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// One session of one two-hour track.
void BM_SealTwoHourTrack(benchmark::State& state) { seal_library(state, 1, 7200, 1); }
BENCHMARK(BM_SealTwoHourTrack)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// What a user would otherwise run over the same plain tree on the same
// file system: a copy (`cp -a`) and two `sha256sum` passes over it.
void BM_CopyAndTwoHashesOfTheTree(benchmark::State& state) {
  PlainLibrary library(10, 1800, 2);
  const fs::path tree = library.dir() / "sessions";
  const fs::path copy = library.dir() / "sessions.copy";
  const std::string hash =
      fmt::format("find '{}' -type f -exec sha256sum {{}} + > /dev/null", tree.string());
  const std::string command =
      fmt::format("cp -a '{}' '{}' && {} && {}", tree.string(), copy.string(), hash, hash);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    require(std::system(command.c_str()) == 0, "cp -a and sha256sum");
  }
  fs::remove_all(copy);
  state.counters["bytes"] = static_cast<double>(library.bytes());
}
BENCHMARK(BM_CopyAndTwoHashesOfTheTree)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// A sealed library as the library benchmark generates it: each session's
// sealed manifest of 12 chunks, its key.json, transcript.md and
// summary.json, a quarter with a one-hour transcript, and here also the
// chunks' two sealed tracks.
class SealedLibrary {
 public:
  explicit SealedLibrary(int sessions) {
    sealfile::SealingState& state = sealfile::sealing_state();
    for (int i = 0; i < sessions; ++i) {
      records::SessionManifest manifest;
      manifest.session_id = fmt::format("s{:05}", i);
      manifest.meeting_id = manifest.session_id;
      manifest.created_at_unix_seconds = 1700000000 + i * 10000;
      manifest.finalized_at_unix_seconds = manifest.created_at_unix_seconds + 3700;
      manifest.sample_rate = 16000;
      manifest.channels = 1;
      for (std::uint32_t c = 1; c <= 12; ++c) {
        records::ChunkManifest chunk;
        chunk.index = c;
        chunk.started_at_unix_seconds = manifest.created_at_unix_seconds + (c - 1) * 300;
        chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + 300;
        chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", c);
        chunk.system_wav_relative = fmt::format("chunks/{:04}/system.wav", c);
        manifest.chunks.push_back(chunk);
      }
      const fs::path folder = dir() / "sessions" / manifest.session_id;
      require(recording::write_initial_manifest(folder, manifest).has_value(), "write manifest");
      auto key = state.ensure_session_key(folder);
      require(key.has_value(), "session key");
      auto put = [&](const std::string& relative, std::string_view text) {
        const auto sealed = sealfile::seal_bytes(*key, relative, syncsafe::as_bytes(text));
        fs::create_directories((folder / relative).parent_path());
        std::ofstream(folder / relative, std::ios::binary)
            .write(reinterpret_cast<const char*>(sealed.data()),
                   static_cast<std::streamsize>(sealed.size()));
      };
      const std::string turns(i % 4 == 0 ? 90000 : 4000, 'w');
      put("transcript.md", turns);
      put("transcript.json", turns);
      put("summary.json", R"({"tldr":"x"})");
      for (const auto& chunk : manifest.chunks) {
        put(chunk.mic_wav_relative, "samples");
        put(chunk.system_wav_relative, "samples");
      }
    }
  }
  const fs::path& dir() const { return sealed_.root(); }
  sealfile::ContentSecret content_secret() const { return sealed_.content_key().secret.clone(); }

 private:
  sealfile::testing::SealedProfile sealed_;
};

// The seal's run over a library sealed already: it selects nothing, writes
// nothing and reports (0, 0).
void BM_SealRunOverSealedLibrary(benchmark::State& state) {
  SealedLibrary library(static_cast<int>(state.range(0)));
  migrations::SealRun run;
  run.profile = library.dir();
  syncsafe::testing::WriteFaults counted(library.dir(), 1'000'000'000);
  for (auto _ : state) {
    // As at an unlock: no session key is cached yet.
    state.PauseTiming();
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().hold_content_key(library.content_secret());
    state.ResumeTiming();
    auto sealed = migrations::migrate_seal_sessions(run, std::stop_token());
    require(sealed && *sealed == 0, "a run with nothing to seal");
  }
  state.counters["writes"] = static_cast<double>(counted.steps());
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SealRunOverSealedLibrary)
    ->Arg(200)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
