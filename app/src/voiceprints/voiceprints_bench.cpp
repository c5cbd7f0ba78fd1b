// The library-wide rematch and one enrolment, with the voice encoder at the
// real one's cost ("pitch-resnet34" of make_voice_models.py: resnet34's
// 6.6 M parameters run on every window, its output zeroed and added to the
// pitch stand-in's, so that the tone voices match as voices do), over a
// generated library of sealed sessions in a vault's profile with the
// shipped passphrase costs.
//
//   BM_RematchSweep/100, /200   `rematch_sweep` over N diarized sessions of
//                               4 unnamed clusters each, 10 voiceprints
//   BM_RematchAllNamed/200      the same over 200 sessions whose clusters
//                               all have names: nothing to encode
//   BM_EnrolThirtySeconds       `enroll_voiceprint` of a cluster with 30 s
//                               of clean speech, the sample replaced each
//                               time
//
// Counters: `sessions`, `clusters_matched`, `sessions_named` (sessions that
// gained a name), `vault_saves` (the times keys.vault.json was put in
// place), `encoder_loads` (the times the model file was opened),
// `per_session_ms`, `process_cpu_s` (the processor time of all the
// process's threads during the sweep), and `threads`, the pooled encoder's
// (finalize_thread_count(): half the processors the process may use; run
// it under `taskset` to choose them).
#include <sys/inotify.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "session_fixture.hpp"
#include "tamsu/app/voiceprints/voiceprints_commands.hpp"
#include "tamsu/diarize/testing/voiceprint_vault.hpp"
#include "tamsu/diarize/voiceprint_enrolment.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/voiceprints/encoder.hpp"
#include "tamsu/voiceprints/samples.hpp"
#include "tamsu/voiceprints/testing/voices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamsu;
using diarize::testing::file_events;
using diarize::testing::SessionFixture;
using diarize::testing::spoken;
using voiceprints::testing::tone_track;
using voiceprints::testing::ToneSpan;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::uint32_t kTurnMs = 2500;
constexpr std::uint32_t kGapMs = 1500;
constexpr std::uint32_t kTurnsPerCluster = 3;

// The stand-in tells eight voices apart (one a group of ten mel bands):
// the middle of each group. The library's sessions speak with these.
constexpr double kVoices[] = {166.0, 481.0, 907.0, 1483.0, 2260.0, 3310.0, 4730.0, 6650.0};
// Two more voiceprints, of pitches between groups that nobody speaks in.
constexpr double kStrangers[] = {320.0, 690.0};

// The processor time of the whole process (every thread, user and
// system) so far, in seconds: the work done, which the machine's load
// changes far less than the wall time.
double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

const fs::path& model_dir() {
  static const tamsu::testing::TempDir* dir = [] {
    auto* made = new tamsu::testing::TempDir("tamsu-voiceprints-bench-models");
    if (!voiceprints::testing::write_voice_models(made->path(),
                                                  {{"pitch-resnet34", "model.onnx"}})) {
      fail("python3-onnx could not write the model");
    }
    ::setenv("TAMSU_VOICEPRINT_DIR", made->path().c_str(), 1);
    return made;
  }();
  return dir->path();
}

// A profile with sealed sessions and an open vault; its voiceprints are
// the encoder's vectors of 12 s of each voice and stranger.
struct Library {
  sealfile::testing::SealedProfile profile;
  std::shared_ptr<profile::AppState> state = profile::app_state_new(profile.root());
  vault::VaultState vault;

  Library() {
    model_dir();
    {
      auto lifecycle = vault.lock_lifecycle();
      if (auto made = vault::create_vault(lifecycle, profile.root(), vault, kPassphrase); !made) {
        fail("vault: " + made.error().text);
      }
    }
    auto encoder = voiceprints::load_voice_encoder(/*pooled=*/true);
    if (!encoder) fail(encoder.error().display());
    std::vector<records::Voiceprint> voiceprints;
    std::vector<double> pitches(std::begin(kVoices), std::end(kVoices));
    pitches.insert(pitches.end(), std::begin(kStrangers), std::end(kStrangers));
    for (std::size_t i = 0; i < pitches.size(); ++i) {
      auto vector = voiceprints::encode_pcm(
          *encoder, tone_track(12000, {{0, 12000, pitches[i]}}, static_cast<std::uint32_t>(i)));
      if (!vector) fail(vector.error().display());
      records::Voiceprint v =
          diarize::testing::voiceprint("vp-" + std::to_string(i), "Person " + std::to_string(i));
      records::Sample sample;
      sample.model = std::string(voiceprints::kEmbeddingModelId);
      sample.v = voiceprints::encode_vector_b64(*vector);
      v.samples.push_back(std::move(sample));
      voiceprints.push_back(std::move(v));
    }
    auto stored = vault::update_voiceprint_store<bool>(
        profile.root(), vault,
        [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
          keys.voiceprints = voiceprints;
          return true;
        });
    if (!stored) fail("vault: " + stored.error().text);
  }

  // Session `n`: four far-end clusters taking turns, three of 2.5 s each,
  // with the voices n to n + 3 of the eight; named when `named`.
  void add_session(std::uint32_t n, bool named) {
    SessionFixture session(profile.root() / "sessions" / ("session-" + std::to_string(n)));
    std::vector<ToneSpan> far;
    std::vector<records::Segment> segments;
    std::uint32_t at = 1000;
    for (std::uint32_t turn = 0; turn < 4 * kTurnsPerCluster; ++turn) {
      const std::uint32_t cluster = turn % 4;
      far.push_back({at, at + kTurnMs, kVoices[(n + cluster) % std::size(kVoices)]});
      segments.push_back(spoken(at, at + kTurnMs, cluster + 1));
      at += kTurnMs + kGapMs;
    }
    session.add_chunk(1, tone_track(1000, {}), tone_track(at, far, n));
    session.system_segments(0) = std::move(segments);
    session.manifest.diarization_id = "run-1";
    if (named) {
      for (std::uint32_t cluster = 1; cluster <= 4; ++cluster) {
        records::SpeakerLabel label;
        label.cluster_id = cluster;
        label.display_name = "Person " + std::to_string(cluster);
        session.manifest.speaker_map.push_back(label);
      }
    }
    session.write();
  }

  std::uint32_t sessions_named(std::uint32_t count) const {
    std::uint32_t named = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
      const SessionFixture session(profile.root() / "sessions" / ("session-" + std::to_string(n)));
      if (!session.stored_manifest().speaker_map.empty()) ++named;
    }
    return named;
  }
};

void sweep(benchmark::State& state, bool named) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Library library;
    for (std::uint32_t n = 0; n < count; ++n) library.add_session(n, named);
    state.ResumeTiming();
    log::Capture quiet;
    std::pair<std::uint32_t, std::uint32_t> result;
    double wall = 0;
    double cpu = 0;
    int loads = 0;
    const int saves = file_events(library.profile.root(), "keys.vault.json", IN_MOVED_TO, [&] {
      loads = file_events(model_dir(), "model.onnx", IN_OPEN, [&] {
        const auto started = std::chrono::steady_clock::now();
        const double cpu_before = process_cpu_s();
        result = app::rematch_sweep(*library.state, library.vault);
        cpu = process_cpu_s() - cpu_before;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      });
    });
    state.SetIterationTime(wall);
    if (result.first != count) fail("the sweep did not see every session");
    state.counters["sessions"] = result.first;
    state.counters["clusters_matched"] = result.second;
    state.counters["sessions_named"] = named ? 0 : library.sessions_named(count);
    state.counters["vault_saves"] = saves;
    state.counters["encoder_loads"] = loads;
    state.counters["per_session_ms"] = 1000.0 * wall / count;
    state.counters["process_cpu_s"] = cpu;
  }
  state.counters["threads"] = static_cast<double>(runtime::finalize_thread_count());
}

void BM_RematchSweep(benchmark::State& state) { sweep(state, false); }
BENCHMARK(BM_RematchSweep)
    ->Arg(100)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_RematchAllNamed(benchmark::State& state) { sweep(state, true); }
BENCHMARK(BM_RematchAllNamed)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_EnrolThirtySeconds(benchmark::State& state) {
  Library library;
  // Sixteen turns of 3 s, 1.5 s apart: more clean speech than the budget.
  SessionFixture session(library.profile.root() / "sessions" / "session-enrol");
  std::vector<ToneSpan> far;
  std::vector<records::Segment> segments;
  for (std::uint32_t turn = 0; turn < 16; ++turn) {
    const std::uint32_t start = 1000 + 4500 * turn;
    far.push_back({start, start + 3000, kVoices[0]});
    segments.push_back(spoken(start, start + 3000, 1U));
  }
  session.add_chunk(1, tone_track(1000, {}), tone_track(75000, far));
  session.system_segments(0) = std::move(segments);
  session.manifest.diarization_id = "run-1";
  session.write();
  const records::EnrollFromSpeakerRequest request{"session-enrol", 1, "Ana", std::nullopt, false};
  const diarize::ContactsPort contacts = app::library_contacts_port(*library.state);
  std::uint32_t samples_ms = 0;
  for (auto _ : state) {
    auto outcome = diarize::enroll_voiceprint(library.profile.root(), library.vault, session.folder,
                                              request, 65, contacts);
    if (!outcome) fail(outcome.error().display());
    samples_ms = outcome->samples_ms;
  }
  state.counters["samples_ms"] = samples_ms;
}
BENCHMARK(BM_EnrolThirtySeconds)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
