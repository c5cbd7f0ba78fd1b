// The desktop's side of a phone's hello and what follows an import, over a
// sealed library of 2,000 sessions: 1,800 desktop recordings and 200
// sessions of one phone, renumbered as they would be beside the desktop's
// ids, each with its import record, a sealed summary and notes.
//   - a hello announcing the phone's 200 settled sessions, everything cold
//     (session keys, origin entries, artifact digests, header signatures),
//     then repeated warm, over the program's origin ports (the import's
//     index and probe); the manifests and artifact files read and the
//     headers signed per hello are counted;
//   - the fetch of one summary among those 200, warm;
//   - the finishing of a 30-minute imported session: its stages' own times
//     apart from what the finishing adds, and the opus stage beside
//     `opusenc --bitrate 24` (opus-tools) on the same 16 kHz audio.
// docs/benchmarks-phone-sync.md holds the figures.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/finalize/phone_finish.hpp"
#include "tamsu/phone_sync/artifacts.hpp"
#include "tamsu/phone_sync/exchange.hpp"
#include "tamsu/phone_sync/testing/artifact_digests.hpp"
#include "tamsu/phone_sync/testing/origin_lookup.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace {

using namespace tamsu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLibrary = 2000;
constexpr int kFromPhone = 200;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exchange bench: %s failed\n", what);
  std::abort();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An hour old: the caches trust what was written over 2 s before.
void age(const fs::path& path) {
  const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "utimensat");
}

void write_sealed(const fs::path& path, std::string_view text) {
  require(sealfile::write_session_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()))
              .has_value(),
          "sealed write");
  age(path);
}

struct Library {
  sealfile::testing::SealedProfile profile;
  fs::path sessions = profile.root() / "sessions";
  phone_sync::PhoneInbox inbox{profile.root() / "sync.desk.inbox"};
  records::SyncIdentity desktop = *phone_sync::create_sync_identity();
  phone_sync::IdentitySigningKey key = *phone_sync::identity_signing_key(desktop);
  std::string phone = "0123456789abcdef0123456789abcdef";
  std::string body;
  std::string summary_id;

  Library() {
    // The desktop's recordings hold the ids tamsu-1 up, so the phone's
    // sessions (tamsu-1 to tamsu-200 on the phone) were renumbered.
    for (int i = 1; i <= kLibrary - kFromPhone; ++i)
      write_sealed(profile.session(fmt::format("tamsu-{}", i)) / "manifest.json",
                   fmt::format(R"({{"schema_version":2,"session_id":"tamsu-{}"}})", i));
    std::string announced;
    for (int i = 1; i <= kFromPhone; ++i) {
      const std::string id = fmt::format("tamsu-{}", i);
      const std::string local =
          fmt::format("tamsu-{}", phone_sync::kFirstRenumberedId + static_cast<std::uint64_t>(i));
      const fs::path folder = profile.session(local);
      write_sealed(
          folder / "manifest.json",
          fmt::format(R"({{"schema_version":2,"origin_device":"{}","origin_session":"{}"}})", phone,
                      id));
      records::SessionSummary summary;
      summary.session_id = local;
      summary.markdown = fmt::format("Summary of meeting {}.", i);
      const std::string text = records::summary_to_json(summary);
      if (i == kFromPhone / 2) summary_id = common::sha256_tagged_hex(text);
      write_sealed(folder / "summary.json", text);
      write_sealed(folder / "notes.md", "# Notes");
      const std::string digest = common::sha256_tagged_hex(id);
      require(phone_sync::write_imported_marker(inbox, phone, local,
                                                {{"manifest", digest}, {"transcript", digest}})
                  .has_value(),
              "import record");
      announced += fmt::format(
          R"({}{{"id":"{}","inputs":{{"manifest":"{}","transcript":"{}"}},"artifacts":[]}})",
          i == 1 ? "" : ",", id, digest, digest);
    }
    body = fmt::format(R"({{"v":5,"device_id":"{}","sessions":[{}]}})", phone, announced);
  }

  // As the program fills them: the import's index, probe and answer.
  phone_sync::OriginPorts origins() const {
    phone_sync::OriginPorts ports;
    ports.index = [this] { return phone_sync::index_sessions_by_origin(sessions); };
    ports.folder_origin = [](const fs::path& folder) {
      return phone_sync::folder_origin_device(folder);
    };
    ports.adopt = [this](const phone_sync::OriginIndex& index, std::string_view device,
                         std::string_view session, std::string_view audio) {
      return phone_sync::adopt_answered_session(inbox, sessions, index, device, session, audio);
    };
    return ports;
  }

  // As a process that has just started holds them: the content key only.
  void forget_everything() const {
    sealfile::sealing_state().clear_sealing_keys();
    sealfile::sealing_state().hold_content_key(profile.content_key().secret.clone());
    phone_sync::testing::forget_origin_entries();
    phone_sync::testing::forget_artifact_digests();
  }
};

Library& library() {
  static Library made;
  return made;
}

void run_hello(benchmark::State& state, bool cold) {
  Library& lib = library();
  phone_sync::ExchangeContext context{lib.inbox, lib.sessions, lib.phone,
                                      "",        lib.key,      lib.origins()};
  // Warm runs start from one hello's caches.
  if (!cold) (void)phone_sync::apply_hello_exchange(context, lib.body);
  std::uint64_t manifests = 0;
  std::uint64_t artifacts = 0;
  std::uint64_t signings = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      lib.forget_everything();
      state.ResumeTiming();
    }
    const std::uint64_t manifests_before = phone_sync::testing::origin_manifest_reads();
    const std::uint64_t artifacts_before = phone_sync::testing::artifact_reads();
    const std::uint64_t signings_before = phone_sync::testing::artifact_header_signings();
    auto outcome = phone_sync::apply_hello_exchange(context, lib.body);
    manifests = phone_sync::testing::origin_manifest_reads() - manifests_before;
    artifacts = phone_sync::testing::artifact_reads() - artifacts_before;
    signings = phone_sync::testing::artifact_header_signings() - signings_before;
    if (outcome.reply.offers.size() != 2 * kFromPhone) state.SkipWithError("offers missing");
    if (!outcome.reply.wants.empty()) state.SkipWithError("a settled session wanted a file");
    if (!cold && manifests + artifacts != 0) state.SkipWithError("a warm hello read a file");
    benchmark::DoNotOptimize(outcome);
  }
  // Per hello: each origin index reads only the manifests it has not kept.
  state.counters["manifests_read"] = static_cast<double>(manifests);
  state.counters["artifacts_read"] = static_cast<double>(artifacts);
  state.counters["headers_signed"] = static_cast<double>(signings);
}

void BM_HelloOf200SettledAmong2000Cold(benchmark::State& state) { run_hello(state, true); }
void BM_HelloOf200SettledAmong2000Warm(benchmark::State& state) { run_hello(state, false); }

void BM_FetchSummaryAmong200WarmCache(benchmark::State& state) {
  Library& lib = library();
  const auto origins = lib.origins();
  require(phone_sync::fetch_artifact(lib.inbox, lib.sessions, lib.phone, std::nullopt,
                                     lib.summary_id, origins)
              .has_value(),
          "first fetch");
  for (auto _ : state) {
    auto bytes = phone_sync::fetch_artifact(lib.inbox, lib.sessions, lib.phone, std::nullopt,
                                            lib.summary_id, origins);
    if (!bytes) state.SkipWithError("not found");
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_HelloOf200SettledAmong2000Cold)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_HelloOf200SettledAmong2000Warm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_FetchSummaryAmong200WarmCache)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Finishing ----------------------------------------------------------------

constexpr int kFinishChunks = 2;
constexpr int kChunkSeconds = 900;

void run_tool(std::string program, std::vector<std::string> args, const char* what) {
  auto run = common::run_child({.program = std::move(program), .args = std::move(args)},
                               std::chrono::minutes(10));
  require(run.has_value() && run->status.success(), what);
}

// A folder outside the profile for the plain audio files, kept to the end.
const fs::path& scratch() {
  static const tamsu::testing::TempDir dir("tamsu-finish-bench");
  return dir.path();
}

// Half an hour of espeak-ng speech at 16 kHz, one plain WAV file, made once.
const fs::path& half_hour_of_speech() {
  static const fs::path made = [] {
    const fs::path spoken = scratch() / "spoken.wav";
    run_tool("espeak-ng",
             {"-w", spoken.string(),
              "Good morning everyone. Let us go through the release plan, the open bugs and "
              "who takes the customer call on Thursday. The build is green again since "
              "yesterday, and the installer is ready for a last review."},
             "espeak-ng");
    const fs::path whole = scratch() / "half-hour.wav";
    run_tool("sox",
             {spoken.string(), "-r", "16000", "-c", "1", "-b", "16", whole.string(), "repeat",
              "200", "trim", "0", std::to_string(kFinishChunks * kChunkSeconds)},
             "sox");
    return whole;
  }();
  return made;
}

// A session as the import leaves it: a phone room recording of two
// 15-minute chunks, its 16 kHz microphone tracks sealed.
// Made in the library's profile (one sealed profile lives at a time) under
// an id the hello's index passes over, and removed after each run.
constexpr std::string_view kFinished = "tamsu-3000";
fs::path imported_session(const sealfile::testing::SealedProfile& profile,
                          const std::vector<std::int16_t>& samples) {
  const fs::path folder = profile.root() / "sessions" / kFinished;
  records::SessionManifest manifest;
  manifest.session_id = std::string(kFinished);
  manifest.created_at_unix_seconds = 1'700'000'000;
  manifest.sample_rate = 16000;
  manifest.channels = 1;
  manifest.recording_kind = "phone_room";
  const std::size_t per_chunk = samples.size() / kFinishChunks;
  for (int i = 0; i < kFinishChunks; ++i) {
    records::ChunkManifest chunk;
    chunk.index = static_cast<std::uint32_t>(i + 1);
    chunk.started_at_unix_seconds = manifest.created_at_unix_seconds + i * kChunkSeconds;
    chunk.ended_at_unix_seconds = chunk.started_at_unix_seconds + kChunkSeconds;
    chunk.mic_wav_relative = fmt::format("chunks/{:04}/mic.wav", i + 1);
    manifest.chunks.push_back(chunk);
  }
  require(recording::write_initial_manifest(folder, manifest).has_value(), "manifest");
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const fs::path path = folder / manifest.chunks[i].mic_wav_relative;
    fs::create_directories(path.parent_path());
    const std::span<const std::int16_t> part(samples.data() + per_chunk * i, per_chunk);
    require(sealfile::write_session_file_atomic({path, part, 16000}).has_value(), "chunk");
  }
  return folder;
}

// The finishing of a 30-minute session with the recorder's encoder and
// instant stand-ins for the transcript, summary and chapter services: the
// whole run against the sum of its services' own times, then `opusenc` on
// the same audio. One iteration a run: the encode is seconds long.
void BM_FinishThirtyMinuteSession(benchmark::State& state) {
  const fs::path wav = half_hour_of_speech();
  auto speech = audio::read_whole_wav_samples(wav);
  require(speech.has_value() && speech->sample_rate == 16000, "speech");
  Library& lib = library();
  for (auto _ : state) {
    lib.forget_everything();
    const fs::path folder = imported_session(lib.profile, speech->samples);
    double services_s = 0;
    double opus_s = 0;
    const auto timed = [&services_s](auto&& run) {
      const auto start = Clock::now();
      auto result = run();
      services_s += seconds_since(start);
      return result;
    };
    finalize::FinalizeServices services = finalize::default_finalize_services();
    const auto encoder = services.build_opus;
    services.build_opus = [&](const fs::path& dir, const records::SessionManifest& manifest,
                              std::uint32_t kbps) {
      const double before = services_s;
      auto built = timed([&] { return encoder(dir, manifest, kbps); });
      opus_s = services_s - before;
      return built;
    };
    services.dedup = [&](const std::string&, const fs::path&) {
      return timed([] { return std::expected<void, finalize::StepError>{}; });
    };
    services.summarize = [&](const finalize::FinalizeRequest&) {
      return timed([] {
        return std::expected<records::SessionSummary, finalize::StepError>(
            records::SessionSummary{});
      });
    };
    services.chapters = [&](const finalize::FinalizeRequest&) {
      return timed([] {
        return std::expected<finalize::ChaptersResult, finalize::StepError>(
            finalize::ChaptersResult{2, false, ""});
      });
    };
    const finalize::TranscriptRerender rerender = [&](const fs::path&, const std::string&) {
      return timed([] { return std::expected<void, std::string>{}; });
    };
    const auto start = Clock::now();
    finalize::finish_phone_session(folder, std::string(kFinished), services, rerender, nullptr);
    const double total_s = seconds_since(start);
    auto finished = recording::load_session_manifest(folder);
    require(finished && finished->manifest.finalized_at_unix_seconds.has_value(), "stamp");
    require(fs::exists(folder / "meeting.opus"), "meeting.opus");

    const fs::path peer = scratch() / "opusenc.opus";
    const auto peer_start = Clock::now();
    run_tool("opusenc", {"--quiet", "--bitrate", "24", wav.string(), peer.string()}, "opusenc");
    const double opusenc_s = seconds_since(peer_start);

    state.counters["opus_s"] = opus_s;
    state.counters["opusenc_s"] = opusenc_s;
    state.counters["opus_ratio"] = opus_s / opusenc_s;
    state.counters["added_ms"] = (total_s - services_s) * 1000;
    state.counters["meeting_opus_kib"] =
        static_cast<double>(fs::file_size(folder / "meeting.opus")) / 1024;
    state.counters["opusenc_kib"] = static_cast<double>(fs::file_size(peer)) / 1024;
    fs::remove_all(folder);
  }
}
BENCHMARK(BM_FinishThirtyMinuteSession)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
