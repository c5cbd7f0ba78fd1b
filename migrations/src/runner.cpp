/*
 * Brings a profile up to date: short steps run in line in a fixed order, then longer passes start
 * on threads of their own. The record in the marker file ties the two together: it is read once at
 * the start of a run, decides which steps and most passes are due, and gains the id of a step that
 * succeeded. A step that fails stays unrecorded and does not hold up the rest. Some passes depend
 * on others, either by waiting inside their job or by not starting until a later run finds the
 * other's id recorded.
 */
#include "tamsu/migrations/runner.hpp"

#include <mutex>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/migrations/library_steps.hpp"
#include "tamsu/migrations/machine_steps.hpp"
#include "tamsu/migrations/record.hpp"
#include "tamsu/migrations/seal.hpp"
#include "tamsu/migrations/session_passes.hpp"
#include "tamsu/migrations/session_records.hpp"
#include "tamsu/phone_sync/inbox_passes.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/migrations_file.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::migrations {
namespace {

constexpr std::string_view kTarget = "migrations";
constexpr std::string_view kUnknownMachine = "unknown-machine";

// A step of the run in its fixed place; none: its body is not in this
// build yet, and it is neither run nor recorded.
using Body = std::function<Outcome(const MigrationServices&)>;
// One in-line step. With per_machine set, id is a template whose {} takes the machine's name, so
// that each machine using the profile has an entry of its own in the record.
struct Step {
  std::string_view id;
  bool per_machine = false;
  Body body;
};

std::filesystem::path profile_of(const MigrationServices& s) { return s.app->profile_dir(); }

Outcome prune_inbox_layout(const MigrationServices& s) {
  auto moved = phone_sync::prune_phone_inbox(phone_sync::phone_inbox_dir(*s.app),
                                             profile_of(s) / "sessions");
  if (!moved) return std::unexpected(MigrationError::io(moved.error().display()));
  TAMSU_INFO(kTarget, "migration inbox: {} record(s) moved into their phone's folder", *moved);
  return {};
}

Outcome drop_inbox_record_stage(const MigrationServices& s) {
  auto dropped = phone_sync::drop_inbox_profile_stage(phone_sync::phone_inbox_dir(*s.app));
  if (!dropped) return std::unexpected(MigrationError::io(dropped.error().display()));
  return {};
}

// At every run, not recorded: imports cut short by a stop are cleaned, and
// what older builds staged in plain is sealed once a content key is held.
// Both passes find nothing to do once they have run.
void run_inbox_passes(const MigrationServices& s) {
  (void)phone_sync::clean_cut_short_imports(profile_of(s) / "sessions",
                                            phone_sync::kCutShortImportAge, *s.clock);
  sealfile::SealingState& sealing = sealfile::sealing_state();
  // Without a held content key and an active one the staged files stay in plain; as nothing is
  // recorded, the next run tries again.
  if (!sealing.has_content_keys() || !sealing.active_content_key()) return;
  auto sealed = phone_sync::seal_inbox_staged_files(phone_sync::phone_inbox_dir(*s.app), sealing);
  if (!sealed) {
    TAMSU_WARN(kTarget, "seal: staged uploads: {}", sealed.error());
  } else if (*sealed > 0) {
    TAMSU_INFO(kTarget, "seal: {} staged upload(s) sealed", *sealed);
  }
}

// The table, then the per-machine and in-line steps, in run order.
const std::vector<Step>& run_order() {
  // The order here is the order in which the steps run and reach the record. The record is
  // searched by id, so a changed id makes its step run again on profiles that already had it.
  static const std::vector<Step> steps = {
      {"2026-05-vault-v3-tags-out", false,
       [](const MigrationServices& s) {
         return migrate_vault_v3_tags_out(profile_of(s), *s.vault);
       }},
      {"2026-07-contacts-from-voiceprints", false,
       [](const MigrationServices& s) {
         return migrate_contacts_from_voiceprints(profile_of(s), *s.vault, *s.clock);
       }},
      {"2026-07-purge-removed-providers", false,
       [](const MigrationServices& s) {
         return migrate_purge_removed_providers(profile_of(s), *s.vault);
       }},
      {"2026-08-integration-history-jsonl", false,
       [](const MigrationServices& s) {
         return migrate_integration_history_jsonl(profile_of(s), *s.clock);
       }},
      {"2026-09-tag-use-counts-zero", false,
       [](const MigrationServices& s) { return migrate_tag_use_counts_zero(profile_of(s)); }},
      {"2026-09-voice-samples", false,
       [](const MigrationServices& s) { return migrate_voice_samples(profile_of(s), *s.vault); }},
      {"2026-09-diarized-sessions-get-a-run", false,
       [](const MigrationServices& s) {
         return migrate_diarized_sessions_get_a_run(profile_of(s));
       }},
      {"2026-09-meta-speaker-maps", false,
       [](const MigrationServices& s) { return migrate_meta_speaker_maps(profile_of(s)); }},
      {"2026-09-table-names-to-meta", false,
       [](const MigrationServices& s) { return migrate_table_names_to_meta(profile_of(s)); }},
      {"2026-10-parakeet-models-out", false,
       [](const MigrationServices& s) { return migrate_parakeet_models_out(profile_of(s)); }},
      {"2026-08-mic-id-to-key-{}", true,
       [](const MigrationServices& s) {
         return migrate_mic_id_to_key(*s.app, s.audio_graph.get());
       }},
      {"2026-10-asr-parakeet-out-{}", true,
       [](const MigrationServices& s) { return migrate_asr_parakeet_out(*s.app); }},
      {"2026-10-diarizer-out-{}", true,
       [](const MigrationServices& s) { return drop_machine_diarizer_key(*s.app); }},
      {"2026-10-faint-marker-out-{}", true,
       [](const MigrationServices& s) { return drop_faint_marker_key(*s.app); }},
      {"2026-10-diarizer-by-machine-out", false,
       [](const MigrationServices& s) { return drop_diarizer_by_machine_key(*s.app); }},
      {"2026-09-inbox-by-device-{}", true, prune_inbox_layout},
      {"2026-09-inbox-records-{}", true, drop_inbox_record_stage},
  };
  return steps;
}

}  // namespace

// Fills the {} of a template: "2026-10-diarizer-out-{}" with "pc-a" gives
// "2026-10-diarizer-out-pc-a". An empty name becomes "unknown-machine", so nameless machines on
// one profile share their entries. The template is known only at run time, hence fmt::runtime; a
// malformed one would throw.
std::string per_machine_id(std::string_view id_template, std::string_view machine_name) {
  const std::string_view name = machine_name.empty() ? kUnknownMachine : machine_name;
  return fmt::format(fmt::runtime(id_template), name);
}

// threads_ takes the clock from services_, since the parameter has been moved from by then. This
// needs services_ declared before threads_, as members are initialised in declaration order.
MigrationRunner::MigrationRunner(MigrationServices services)
    : services_(std::move(services)),
      threads_(MigrationThreads::Options{.clock = services_.clock, .refuse_thread = {}}) {}

// Jobs hold a pointer to threads_, so they are stopped while it still exists.
MigrationRunner::~MigrationRunner() { stop(); }

std::filesystem::path MigrationRunner::marker() const {
  return services_.app->profile_dir() / records::kMigrationsFileName;
}

void MigrationRunner::run() {
  // Without an app or a vault nothing happens at all: no step, no inbox pass and no thread.
  if (services_.app == nullptr || services_.vault == nullptr) return;
  // Overlapping runs (an unlock and a key change of the watch thread) take
  // turns; the record is read after the wait, so each body runs once.
  std::lock_guard lock(run_mutex_);
  run_locked();
}

// A failed step writes nothing, and the missing id is what makes the next run try it again. A step
// that succeeded but could not be marked also runs again, so the bodies must bear being run twice.
void MigrationRunner::record(std::string_view id, const Outcome& outcome) {
  if (!outcome) {
    log_not_applied(id, outcome.error());
    return;
  }
  if (auto marked = mark_migration_applied(marker(), id, *services_.clock); !marked) {
    TAMSU_WARN(kTarget, "migration {}: applied but marker write failed: {}", id,
               marked.error().display());
    return;
  }
  TAMSU_INFO(kTarget, "migration {}: applied", id);
}

void MigrationRunner::run_locked() {
  // This snapshot serves the whole run. Ids recorded later, by this loop or by a pass ending
  // meanwhile, do not show up in it.
  const AppliedMigrations applied = read_applied_migrations(marker(), *services_.clock);
  if (!applied.readable) {
    // Writing now would lose every id the file holds.
    TAMSU_WARN(kTarget, "migrations: {} does not read ({}); none run", marker().string(),
               applied.error);
  } else {
    const std::string& machine = services_.app->machine_name();
    for (const Step& step : run_order()) {
      if (!step.body) continue;
      const std::string id =
          step.per_machine ? per_machine_id(step.id, machine) : std::string(step.id);
      if (applied.contains(id)) continue;
      if (services_.before_migration) services_.before_migration(id);
      Outcome outcome;
      // An exception becomes a config error with its message, so it takes the same path as a
      // returned error and the later steps still run.
      try {
        outcome = step.body(services_);
      } catch (const std::exception& error) {
        outcome = std::unexpected(MigrationError::config(error.what()));
      }
      record(id, outcome);
    }
    // Comes after the steps, whether or not some of them failed, but is skipped with an unreadable
    // record.
    run_inbox_passes(services_);
  }
  start_threads(applied);
}

// Maps a pass id to the job its thread runs; an unknown id gives none, and start_threads skips it.
// The jobs hold copies of the paths, since they run after this call has returned.
std::optional<MigrationJob> MigrationRunner::built_in_job(std::string_view id) {
  const std::filesystem::path profile = services_.app->profile_dir();
  if (id == kTranscriptsRegroup)
    return [profile](const std::stop_token& stop) {
      return migrate_transcripts_regroup(profile, stop);
    };
  if (id == kPhoneChunksToWav)
    return [profile](const std::stop_token& stop) {
      return migrate_phone_chunks_to_wav(profile, stop);
    };
  if (id == kSessionRateFromWavs)
    return [profile](const std::stop_token& stop) {
      return migrate_session_rate_from_wavs(profile, stop);
    };
  // The timeline pass is recorded per machine, so the id is compared with the filled-in template,
  // for instance one ending in "-pc-a".
  if (id == per_machine_id(kSampleTimelineTemplate, services_.app->machine_name())) {
    const std::filesystem::path marker = this->marker();
    MigrationThreads* threads = &threads_;
    return [profile, marker, threads](const std::stop_token& stop) {
      // Its lengths are worked out at the manifest's rate: the rate first.
      threads->wait_for(marker, {std::string(kSessionRateFromWavs)});
      return migrate_sample_true_timeline(profile, stop);
    };
  }
  if (id == kSpeechLevelsBackfill)
    return [profile](const std::stop_token& stop) {
      return migrate_speech_levels_backfill({.profile = profile, .before_store = {}}, stop);
    };
  if (id != kSealSessions) return std::nullopt;
  SealRun run;
  run.profile = services_.app->profile_dir();
  run.clock = services_.clock;
  run.on_progress = services_.on_seal_progress;
  const std::filesystem::path marker = this->marker();
  // The passes that the seal lets go first. The timeline entry carries this machine's name, so the
  // same pass of another machine is not waited for.
  const std::vector<std::string> before = {
      std::string(kSpeechLevelsBackfill), std::string(kSessionRateFromWavs),
      per_machine_id(kSampleTimelineTemplate, services_.app->machine_name())};
  // The threads outlive no runner: stop_all wakes this wait at exit.
  MigrationThreads* threads = &threads_;
  return [run = std::move(run), marker, before,
          threads](const std::stop_token& stop) -> std::expected<std::uint64_t, MigrationError> {
    // Sealing what those passes are about to rewrite would seal it twice.
    threads->wait_for(marker, before);
    return migrate_seal_sessions(run, stop);
  };
}

// Starts the passes that are due by the run's snapshot. On a fresh profile these are levels,
// chunks, regroup and seal; a run that begins with the chunks id recorded adds rate and timeline
// until their own ids are there. Going by the snapshot means that a chunk pass ending during this
// run does not release those two before the next.
void MigrationRunner::start_threads(const AppliedMigrations& applied) {
  const std::string timeline =
      per_machine_id(kSampleTimelineTemplate, services_.app->machine_name());
  struct Pass {
    std::string id;
    std::string_view thread_name;
    bool wanted;
    bool replace_pending;
  };
  // The seal runs whatever the record says (only it knows what is left);
  // with an unreadable record it is the one pass that runs. The rate and
  // the timeline need the phone chunks converted in an earlier run.
  const bool known = applied.readable;
  const Pass passes[] = {
      {std::string(kSpeechLevelsBackfill), "mig-levels",
       known && !applied.contains(kSpeechLevelsBackfill), false},
      {std::string(kSessionRateFromWavs), "mig-rate",
       known && applied.contains(kPhoneChunksToWav) && !applied.contains(kSessionRateFromWavs),
       false},
      {timeline, "mig-timeline",
       known && applied.contains(kPhoneChunksToWav) && !applied.contains(timeline), false},
      {std::string(kPhoneChunksToWav), "mig-chunks", known && !applied.contains(kPhoneChunksToWav),
       false},
      {std::string(kTranscriptsRegroup), "mig-regroup",
       known && !applied.contains(kTranscriptsRegroup), false},
      {std::string(kSealSessions), "mig-seal", true, true},
  };
  for (const Pass& pass : passes) {
    if (!pass.wanted) continue;
    // A thread_job given by the caller replaces the built-in jobs altogether; there is no falling
    // back to them when it returns none.
    auto job = services_.thread_job ? services_.thread_job(pass.id) : built_in_job(pass.id);
    if (!job) continue;
    threads_.start({.id = pass.id,
                    .marker = marker(),
                    .thread_name = std::string(pass.thread_name),
                    .replace_pending = pass.replace_pending},
                   std::move(*job));
  }
}

void MigrationRunner::stop(std::chrono::milliseconds bound) { threads_.stop_all(bound); }

}  // namespace tamsu::migrations
