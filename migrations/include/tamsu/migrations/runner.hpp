// The migration runner: brings a profile's stored data up to date after
// every unlock and every change of the content keys. Table migrations, then
// the per-machine and in-line steps, run on the caller's thread, each once:
// a success is recorded in migrations.json at once, a failure is logged and
// tried again at the next run. The long passes run on the runner's threads.
//
//   MigrationRunner runner({.app = &state, .vault = &vault, .audio_graph = graph});
//   lifecycle.set_run_migrations([&runner] { runner.run(); });
//   ...
//   runner.stop();   // at exit
//
// Lock order: the vault lifecycle mutex → the runner lock → every lock a
// migration takes. Overlapping runs (an unlock, the watch thread's key
// change) wait for each other and read the record after the wait, so each
// migration runs once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/migrations/outcome.hpp"
#include "tamsu/migrations/threads.hpp"

namespace tamsu::profile {
class AppState;
}
namespace tamsu::vault {
class VaultState;
}
namespace tamsu::recording {
class AudioSourceGraph;
}

namespace tamsu::migrations {

// The thread passes' ids and thread names, in start order.
struct ThreadMigration {
  std::string_view id;
  std::string_view thread_name;
};
inline constexpr std::string_view kSpeechLevelsBackfill = "2026-07-speech-levels-backfill";
inline constexpr std::string_view kSampleTimelineTemplate = "2026-10-sample-true-timeline-{}";
inline constexpr std::string_view kPhoneChunksToWav = "2026-09-phone-chunks-to-wav";
inline constexpr std::string_view kSessionRateFromWavs = "2026-12-session-rate-from-wavs";
inline constexpr std::string_view kTranscriptsRegroup = "2026-10-transcripts-regroup-by-sentence";
inline constexpr std::string_view kSealSessions = "2026-11-seal-sessions";

struct MigrationServices {
  profile::AppState* app = nullptr;
  vault::VaultState* vault = nullptr;
  // The microphone step's snapshot; null: the graph is down.
  std::shared_ptr<recording::AudioSourceGraph> audio_graph;
  const common::Clock* clock = &common::real_clock();
  // The pass a thread migration runs, by id (the timeline's filled); none:
  // its body is not in this build, and it is neither started nor recorded.
  // Unset: the passes built here (the seal).
  std::function<std::optional<MigrationJob>(std::string_view id)> thread_job;
  // The seal's progress after each folder ("encryption:progress").
  std::function<void(std::uint64_t done, std::uint64_t total)> on_seal_progress;
  // For tests: called on the runner's thread before a migration runs.
  std::function<void(std::string_view id)> before_migration;
};

class MigrationRunner {
 public:
  static constexpr std::string_view state_name = "MigrationRunner";

  explicit MigrationRunner(MigrationServices services);
  ~MigrationRunner();
  MigrationRunner(const MigrationRunner&) = delete;
  MigrationRunner& operator=(const MigrationRunner&) = delete;

  // Never fails as a whole; each failure is logged with its id.
  void run();
  // The exit step: stops the passes, waiting up to `bound` for them.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(3));

  std::filesystem::path marker() const;
  MigrationThreads& threads() { return threads_; }

 private:
  void run_locked();
  void record(std::string_view id, const Outcome& outcome);
  void start_threads(const struct AppliedMigrations& applied);
  std::optional<MigrationJob> built_in_job(std::string_view id);

  MigrationServices services_;
  common::RankedMutex run_mutex_{common::LockRank::MigrationRunner};
  MigrationThreads threads_;
};

// The per-machine id for this host ("unknown-machine" when none).
std::string per_machine_id(std::string_view id_template, std::string_view machine_name);

}  // namespace tamsu::migrations
