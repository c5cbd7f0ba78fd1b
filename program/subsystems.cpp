// Every subsystem of the running program, one entry each. An entry names the
// state objects it offers, its command rows, the set-up steps it fills (by
// their place in `app::SetupStep`), its vault steps and its exit steps. A
// new subsystem adds its entry here and nothing to main.cpp.
//
// Set-up steps no entry fills yet, each kept in the step order for the
// subsystem that will fill it: TrayTooltipListener,
// TelemetryLog (the desktop services start it with the sleep watch).
#include "subsystems.hpp"

#include <iterator>
#include <map>

#include <fmt/format.h>

#include "live_speakers.hpp"
#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/assistant/finalize_stages.hpp"
#include "tamsu/app/calendar/calendar_commands.hpp"
#include "tamsu/app/desktop/desktop_services.hpp"
#include "tamsu/app/desktop/update_check.hpp"
#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/finalize/finalize_commands.hpp"
#include "tamsu/app/finalize/finalize_jobs.hpp"
#include "tamsu/app/integrations/integrations_commands.hpp"
#include "tamsu/app/library/library_commands.hpp"
#include "tamsu/app/live_speakers/live_speakers_commands.hpp"
#include "tamsu/app/mcp/mcp_commands.hpp"
#include "tamsu/app/migrations/migrations_wiring.hpp"
#include "tamsu/app/models/builtin_model.hpp"
#include "tamsu/app/models/first_run.hpp"
#include "tamsu/app/models/models_commands.hpp"
#include "tamsu/app/profile/profile_commands.hpp"
#include "tamsu/app/providers/provider_commands.hpp"
#include "tamsu/app/recording/audio_sources.hpp"
#include "tamsu/app/recording/hotkey_start.hpp"
#include "tamsu/app/recording/mic_meter.hpp"
#include "tamsu/app/recording/recording_capture.hpp"
#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/recording/sleep_target.hpp"
#include "tamsu/app/recording/topology_feed.hpp"
#include "tamsu/app/recording/transducer_clients.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/finalize_passes.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/app/sessions/phone_tombstones.hpp"
#include "tamsu/app/sessions/session_access.hpp"
#include "tamsu/app/sessions/session_commands.hpp"
#include "tamsu/app/sessions/session_edits.hpp"
#include "tamsu/app/sessions/session_notes.hpp"
#include "tamsu/app/sessions/transcribe_session.hpp"
#include "tamsu/app/settings/record_hotkey.hpp"
#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/app/settings/settings_events.hpp"
#include "tamsu/app/sync/sync_commands.hpp"
#include "tamsu/app/sync/sync_import_ports.hpp"
#include "tamsu/app/sync/sync_server_ports.hpp"
#include "tamsu/app/vault/vault_commands.hpp"
#include "tamsu/app/vault/vault_lifecycle.hpp"
#include "tamsu/app/windows/meeting_detect.hpp"
#include "tamsu/app/windows/windows.hpp"
#include "tamsu/app/workflows/workflow_engine.hpp"
#include "tamsu/app/workflows/workflows_commands.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/calendar/services.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/library/tag_store.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/phone_sync/identity.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/phone_sync/peripheral.hpp"
#include "tamsu/phone_sync/server.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/recording/flight_recorder.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/vault/lifecycle.hpp"
#include "tamsu/vault/seal_progress.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/workflows/facts.hpp"
#if TAMSU_PROGRAM_WITH_TRANSDUCER
#include "tamsu/providers-local/transducer_model.hpp"
#endif
#include "tamsu/assistant/questions.hpp"
#include "tamsu/embeddings/model_dir.hpp"
#if TAMSU_PROGRAM_WITH_EMBEDDINGS
#include "tamsu/embeddings/embedder.hpp"
#endif
#if TAMSU_PROGRAM_WITH_VOICEPRINTS
#include "tamsu/app/voiceprints/voiceprints_commands.hpp"
#include "tamsu/voiceprints/models.hpp"
#endif

namespace tamsu::program {
namespace {

using app::StartupContext;
using app::StateOffers;
using app::StepResult;

constexpr std::string_view kTarget = "tamsu_app";

class ModelOnboarding final : public app::OnboardingPort {
 public:
  explicit ModelOnboarding(app::ShellPort& shell) : shell_(shell) {}
  models::ReadinessFacts readiness() override { return app::compute_readiness_facts(shell_); }
  std::expected<models::ReadinessFacts, app::AppError> apply() override {
    return app::apply_first_run_models(shell_);
  }

 private:
  app::ShellPort& shell_;
};

// The profile, the core's own rows, the library's own small states and the
// program's own set-up step: the onboarding marker (the model folders are
// exported by main, before the threads that read the environment start).
app::Subsystem core_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "core"};
  entry.states = [state = options.state](StartupContext&, StateOffers& offers) {
    if (state) offers.offer(state);
    offers.offer(std::make_shared<app::DialogPicks>());
    offers.offer(std::make_shared<app::ClosePromptPending>());
  };
  entry.rows = {{RowPlace::Core, app::shell_command_rows}};
  entry.setup = {
      {SetupStep::OnboardingBackfill,
       [env = options.env, state = options.state](StartupContext&) -> StepResult {
         if (!state) return {};
         return backfill_onboarding_marker(env, state->profile_dir());
       }},
  };
  return entry;
}

// The speech models of the program's catalogue installed in the profile:
// what recordings transcribe live with and finalization transcribes with.
models::SpeechModelRowsPort program_model_rows(std::shared_ptr<const models::Catalogue> catalogue) {
  return [catalogue](const records::MachineSettings& machine,
                     const std::filesystem::path& models_dir) {
    return models::catalogue_asr_model_rows(catalogue ? *catalogue : models::compiled_catalogue(),
                                            machine, models_dir);
  };
}

// The one active recording, the sources it records, the meters and the
// speech levels.
app::Subsystem recording_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "recording"};
  entry.states = [catalogue = options.model_catalogue, state = options.state](StartupContext& ctx,
                                                                              StateOffers& offers) {
    auto sources = std::make_shared<recording::AudioSources>(app::make_pipewire_source_graph());
    auto meters = std::make_shared<app::PreviewMeterRegistry>();
    offers.offer(std::make_shared<recording::ActiveRecordingHandle>());
    offers.offer(std::make_shared<app::ClockStyle>());
    offers.offer(sources);
    offers.offer(meters);
    // Recordings watch devices through the hub the devices entry offers.
    auto hub = offers.offered<app::TopologyHubHandle>();
    // Live transcription on the transducer, where the build has onnxruntime.
    app::TransducerClientMaker make = app::transducer_client_maker();
    auto services = app::pipewire_recording_services(
        state, sources, meters, ctx.spawn,
        [hub]() -> audio::TopologyHub* { return hub ? hub->hub() : nullptr; }, make,
        program_model_rows(catalogue));
    fill_live_worker_ports(*services);
    fill_live_names_ports(*services, ctx.shell, state);
    offers.offer(services);
    offers.offer(std::make_shared<desktop::MeetingDetection>());
    recording::count_torn_streams_in_metrics();
    if (make)
      offers.offer(
          std::make_shared<app::TransducerClients>(app::TransducerClients{std::move(make)}));
  };
  entry.rows = {{RowPlace::AudioSources, app::audio_source_command_rows},
                {RowPlace::Recording, app::recording_command_rows},
                {RowPlace::AudioDevices, app::audio_command_rows}};
  entry.exit = {
      {ExitStep::StopRecording,
       [](StartupContext& ctx) { app::stop_recording_at_exit(ctx.shell); }},
      {ExitStep::LiveWorkers,
       [](StartupContext&) { end_all_live_workers(std::chrono::seconds(3)); }},
      // Meter threads emit through the shell: they end before it goes.
      {ExitStep::ShellEmitters,
       [](StartupContext& ctx) {
         if (auto meters = ctx.shell.states().get<app::PreviewMeterRegistry>())
           (void)app::release_preview_meters(*meters);
       }},
  };
  return entry;
}

// The two settings records and the notifier their changes go out through.
app::Subsystem settings_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "settings"};
  // Made with the entry, filled at set-up; goes before the shell.
  auto notifier = std::make_shared<std::shared_ptr<app::SettingsNotifier>>();
  entry.rows = {{RowPlace::Settings, app::settings_command_rows}};
  entry.setup = {{SetupStep::SettingsNotifier,
                  [notifier, state = options.state](StartupContext& ctx) -> StepResult {
                    if (!state) return {};
                    *notifier = std::make_shared<app::SettingsNotifier>(ctx.shell);
                    (void)app::install_settings_notifier(*state, *notifier);
                    ctx.keep({"settings notifier", [notifier] { notifier->reset(); }});
                    return {};
                  }}};
  return entry;
}

// The sound system's device changes: one hub for the whole run, which the
// interface's device list and every recording subscribe to.
app::Subsystem devices_entry() {
  app::Subsystem entry{.name = "devices"};
  entry.states = [](StartupContext&, StateOffers& offers) {
    offers.offer(std::make_shared<app::TopologyHubHandle>(audio::spawn_topology_hub()));
  };
  entry.setup = {{SetupStep::TopologyFeed, [](StartupContext& ctx) -> StepResult {
                    auto topology = ctx.shell.states().get<app::TopologyHubHandle>();
                    if (!topology || !topology->start_feed(ctx.shell)) return {};
                    // The feed emits through the shell: it ends before the shell.
                    ctx.keep({"topology feed", [topology] { topology->stop(); }});
                    return {};
                  }}};
  return entry;
}

// The vault: locked at start, opened at once in machine mode, and the watch
// for content keys synced in from the user's other computers.
app::Subsystem vault_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "vault"};
  entry.states = [](StartupContext&, StateOffers& offers) {
    // A lock keeps the running recording's key.
    offers.offer(app::make_vault_state(offers.offered<recording::ActiveRecordingHandle>()));
  };
  entry.rows = {{RowPlace::Vault, app::vault_command_rows},
                {RowPlace::VaultLifecycle, app::vault_lifecycle_command_rows}};
  entry.setup = {
      {SetupStep::MachineModeVault,
       [env = options.env, state = options.state](StartupContext& ctx) -> StepResult {
         auto vault = ctx.shell.states().get<vault::VaultState>();
         if (!vault || !state) return {};
         // Machine mode's secret lies in the per-user configuration folder.
         auto config_dir = profile::app_config_dir(env);
         if (!config_dir)
           TAMSU_WARN(kTarget, "configuration folder: {}", config_dir.error().display());
         vault::LifecycleSteps steps;
         app::ShellPort* shell = &ctx.shell;
         steps.restart_mcp_server = [shell]() -> std::expected<void, std::string> {
           if (!shell->states().get<mcp::McpHandle>()) return {};
           auto restarted = app::restart_mcp_server_now(*shell);
           if (!restarted) return std::unexpected(app::fmt_app_error(restarted.error()));
           return {};
         };
         // The sync identity and the calendar's cache are sealed under the
         // vault's passphrase: both are sealed again within the vault's own
         // change. The identity is also moved aside by a reset and
         // forgotten when the vault locks.
         steps.reseal_other_files =
             [identity = phone_sync::sync_identity_reseal(*state), profile = state->profile_dir()](
                 std::string_view old_passphrase, std::string_view new_passphrase)
             -> std::expected<std::vector<vault::SetFile>, vault::VaultError> {
           auto files = identity(old_passphrase, new_passphrase);
           if (!files) return files;
           auto cache = calendar::reseal_calendar_cache(profile, old_passphrase, new_passphrase);
           if (!cache) return std::unexpected(cache.error());
           files->insert(files->end(), std::make_move_iterator(cache->begin()),
                         std::make_move_iterator(cache->end()));
           return files;
         };
         // The hooks run under the vault's lifecycle lock: the listener's
         // restart (a 2 s stop, an identity's key derivation) runs as a
         // task of its own, and the hook returns at once.
         std::shared_ptr<app::SyncRestarter> sync_restarter;
         if (auto handle = ctx.shell.states().get<phone_sync::SyncServerHandle>();
             handle && ctx.runtime) {
           sync_restarter = std::make_shared<app::SyncRestarter>(*ctx.runtime, handle);
         }
         steps.restart_sync_server = [sync_restarter] {
           if (sync_restarter) sync_restarter->request();
         };
         phone_sync::wire_sync_identity(*state, *vault);
         auto lifecycle = app::wire_vault_lifecycle(
             ctx.shell, *state, *vault, config_dir ? *config_dir : std::filesystem::path(),
             std::move(steps));
         (void)vault::unlock_machine_vault_at_start(lifecycle->mode_context(), *vault);
         return {};
       }},
      {SetupStep::ContentKeyWatch,
       [](StartupContext& ctx) -> StepResult {
         auto lifecycle = ctx.shell.states().get<vault::VaultLifecycle>();
         if (!lifecycle) return {};
         lifecycle->start_content_key_watch();
         // The watch takes content keys in and emits through the shell.
         ctx.keep({"content-key watch", [lifecycle] { lifecycle->stop_content_key_watch(); }});
         return {};
       }},
      {SetupStep::VaultAlreadyOpen,
       [](StartupContext& ctx) -> StepResult {
         auto lifecycle = ctx.shell.states().get<vault::VaultLifecycle>();
         // Under the lock an unlock from the window takes, and only when
         // no unlock ran the steps already: never twice, never at once.
         std::optional<vault::VaultState::LifecycleLock> held;
         if (lifecycle) held.emplace(lifecycle->vault().lock_lifecycle());
         if (lifecycle && lifecycle->vault().is_unlocked()) {
           vault::VaultState& vault = lifecycle->vault();
           vault.hooks().run_opened_once({lifecycle->place().profile_dir, vault});
         } else {
           TAMSU_INFO(kTarget, "waiting for the vault to be unlocked");
         }
         return {};
       }},
  };
  return entry;
}

// A press of the record hot-key starts a recording as a task of the
// runtime, once the profile is ready for one.
app::Subsystem hotkey_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "record hot-key"};
  entry.states = [env = options.env](StartupContext& ctx, StateOffers& offers) {
    auto services = std::make_shared<app::HotkeyStartServices>();
    services->runtime = ctx.runtime;
    services->ready_to_record =
        app::profile_ready_to_record(env, offers.offered<vault::VaultState>());
    offers.offer(services);
  };
  entry.setup = {
      {SetupStep::RecordHotkey, [state = options.state](StartupContext& ctx) -> StepResult {
         if (ctx.windows != nullptr)
           ctx.windows->set_record_hotkey_handler(app::hotkey_shortcut_handler(ctx.shell));
         // The stored combination ("Control+Alt+R" on a machine that
         // never chose one; none when the user turned it off).
         const std::optional<std::string> hotkey =
             state ? profile::current_machine_settings(*state).record_hotkey : std::nullopt;
         if (auto registered = app::register_record_hotkey(ctx.shell, hotkey); !registered)
           return std::unexpected("record hotkey: " + app::fmt_app_error(registered.error()));
         return {};
       }}};
  return entry;
}

// The profile's place, the terms and consent, themes and the first run.
app::Subsystem profile_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "profile"};
  entry.states = [env = options.env](StartupContext& ctx, StateOffers& offers) {
    auto services = std::make_shared<app::ProfileServices>();
    services->env = env;
    services->restarter = ctx.restarter;
    services->builtin_stylesheet = ctx.builtin_stylesheet;
    services->busy =
        [recording =
             offers.offered<recording::ActiveRecordingHandle>()]() -> std::optional<std::string> {
      if (!recording) return std::nullopt;
      // A start under way lands in the slot later: a restart now would end
      // the program under it.
      if (recording->starting.load())
        return std::string("a recording is starting — wait until it is done");
      auto held = recording->lock();
      if (recording->slot()) return std::string("a recording is in progress — stop it first");
      return std::nullopt;
    };
    // The queue is started at set-up, after the states: looked up when asked.
    services->writers = [shell = &ctx.shell]() -> std::optional<std::string> {
      if (app::any_finalize_running())
        return std::string("a recording is being finalized — wait until it is done");
      if (auto state = shell->states().get<profile::AppState>()) {
        const vault::SealProgress sealing =
            vault::seal_progress_table().progress_for(state->profile_dir());
        if (sealing.done < sealing.total)
          return std::string("the library is being encrypted — wait until it is done");
      }
      if (sessions::import_running())
        return std::string("a meeting is being imported — wait until it is done");
      if (auto downloads = shell->states().get<app::DownloadQueueHandle>();
          downloads && downloads->queue && downloads->queue->downloading())
        return std::string(models::kDownloadingText);
      return std::nullopt;
    };
    services->onboarding = model_onboarding(ctx.shell);
    offers.offer(services);
  };
  entry.rows = {{RowPlace::Profile, app::profile_command_rows}};
  return entry;
}

// Speech and language models fetched in the background (a running
// download keeps its part file for the next start), the speech models'
// rows and the built-in model: its state, its status announced whenever
// the vault opens or closes, its worker stopped with the vault and at exit.
app::Subsystem downloads_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "downloads"};
  std::shared_ptr<const models::Catalogue> catalogue = options.model_catalogue;
  if (!catalogue) {
    catalogue = std::shared_ptr<const models::Catalogue>(&models::compiled_catalogue(),
                                                         [](const models::Catalogue*) {});
  }
  entry.states = [catalogue, worker = options.builtin_worker, on_cpu = options.builtin_on_cpu,
                  idle = options.builtin_idle](StartupContext& ctx, StateOffers& offers) {
    offers.offer(std::make_shared<app::SpeechModels>(ctx.shell, *catalogue));
    app::BuiltinModelState::Config config;
    config.catalogue = catalogue.get();
    config.worker_override = worker;
    config.on_cpu = on_cpu;
    if (idle) config.worker_options.idle_timeout = *idle;
    auto builtin = std::make_shared<app::BuiltinModelState>(ctx.shell, std::move(config));
    offers.offer(builtin);
    if (auto vault = offers.offered<vault::VaultState>()) {
      std::weak_ptr<app::BuiltinModelState> weak = builtin;
      vault->hooks().add_opened_step(
          "built-in model status",
          [weak](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            if (auto held = weak.lock()) app::announce_builtin_model_status(*held);
            return {};
          });
      vault->hooks().add_closed_step(
          "built-in model worker",
          [weak](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            if (auto held = weak.lock()) {
              app::stop_builtin_worker(*held);
              app::announce_builtin_model_status(*held);
            }
            return {};
          });
    }
  };
  entry.rows = {{RowPlace::Downloads, app::download_queue_command_rows},
                {RowPlace::SpeechModels, app::speech_model_command_rows},
                {RowPlace::BuiltinModel, app::builtin_model_command_rows}};
  entry.setup = {{SetupStep::DownloadQueue,
                  [catalogue, state = options.state](StartupContext& ctx) -> StepResult {
                    if (!state) return {};
                    auto queue = app::start_download_queue(ctx.shell, *state, *catalogue);
                    // The runner emits through the shell: it ends before the shell.
                    ctx.keep({"download queue", [queue] { queue->stop(); }});
                    return {};
                  }}};
  // The announcers and the warm-ups emit through the shell.
  entry.exit = {{ExitStep::ShellEmitters, [](StartupContext& ctx) {
                   if (auto builtin = ctx.shell.states().get<app::BuiltinModelState>())
                     builtin->shutdown();
                   if (auto speech = ctx.shell.states().get<app::SpeechModels>())
                     speech->announcer().stop();
                 }}};
  return entry;
}

// The windows beside the main one, the tray, the main window's close
// decision, the meeting reminders and the meeting-detect loop.
app::Subsystem windows_entry() {
  app::Subsystem entry{.name = "windows"};
  entry.states = [](StartupContext&, StateOffers& offers) {
    offers.offer(std::make_shared<app::ReminderState>());
    offers.offer(std::make_shared<app::ReminderServices>());
  };
  entry.rows = {{RowPlace::Windows, app::window_command_rows}};
  entry.setup = {
      {SetupStep::Tray,
       [](StartupContext& ctx) -> StepResult {
         app::wire_tray(ctx.shell);
         return {};
       }},
      {SetupStep::MeetingDetection,
       [](StartupContext& ctx) -> StepResult {
         app::ShellPort* shell = &ctx.shell;
         app::MeetingReminderPorts reminder;
         reminder.ready = [shell] {
           auto services = shell->states().get<app::HotkeyStartServices>();
           return services && services->ready_to_record && services->ready_to_record();
         };
         reminder.start_recording = [shell] { (void)app::reminder_start_task(*shell); };
         std::shared_ptr<app::MeetingDetectThread> loop =
             app::wire_meeting_reminders(ctx.shell, std::move(reminder));
         if (loop) ctx.keep({"meeting detection", [loop]() mutable { loop.reset(); }});
         return {};
       }},
      {SetupStep::MainWindow,
       [](StartupContext& ctx) -> StepResult {
         app::wire_main_close_handler(ctx.shell);
         return {};
       }},
      {SetupStep::HiddenWindows,
       [](StartupContext& ctx) -> StepResult {
         // Made hidden now, so they appear at once when the core shows them.
         app::build_hidden_windows(ctx.shell);
         return {};
       }},
  };
  return entry;
}

// The power monitor's sleep watch, the telemetry log and, above debug level
// "off", the performance sampler: threads for the whole run.
app::Subsystem desktop_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "desktop services"};
  entry.rows = {{RowPlace::UpdateCheck, app::update_check_command_rows}};
  entry.setup = {
      {SetupStep::SleepWatch, [state = options.state](StartupContext& ctx) -> StepResult {
         if (!state) return {};
         std::shared_ptr<app::DesktopServices> services =
             app::start_desktop_services(ctx.shell, *state, app::recording_sleep_target);
         // The sleep watch emits through the shell.
         if (services) ctx.keep({"desktop services", [services]() mutable { services.reset(); }});
         return {};
       }}};
  return entry;
}

// The batch transcription's ports, built here only: the models of the
// program's catalogue installed in the profile, and the transducer's loader
// where the program carries onnxruntime. The `transcribe` command and the
// finalization both take them from the registered state.
app::TranscribePorts program_transcribe_ports(std::shared_ptr<const models::Catalogue> catalogue) {
  app::TranscribePorts ports;
  ports.model_rows = program_model_rows(std::move(catalogue));
#if TAMSU_PROGRAM_WITH_TRANSDUCER
  ports.transducer_loader = [](const std::filesystem::path& folder, std::uint32_t threads) {
    return providers_local::transducer_batch_loader(folder, {threads, true});
  };
#endif
  return ports;
}

// Finalization: the cascade's services, the recovery worker, and the
// launch reconcile with the orphan scan of the sessions a crash or a killed
// recorder left unfinished, each time the vault opens (at set-up for a
// vault open by then, else at its unlock): a locked vault's sealed sessions
// cannot be read. At exit every finalization stops within a bound.
app::Subsystem finalize_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "finalize"};
  entry.states = [catalogue = options.model_catalogue, state = options.state](StartupContext& ctx,
                                                                              StateOffers& offers) {
    offers.offer(std::make_shared<app::TranscribePorts>(program_transcribe_ports(catalogue)));
    app::ShellPort* shell = &ctx.shell;
    app::FinalizeStates states = app::finalize_states(
        ctx.shell, state,
        [shell](profile::AppState& app, finalize::FinalizeServices& services,
                const runtime::CancellationToken& stop) {
          const auto ports = shell->states().get<app::TranscribePorts>();
          app::put_finalize_passes(app, services, ports ? *ports : app::TranscribePorts{}, stop);
          fill_live_finalize_ports(services);
#if TAMSU_PROGRAM_WITH_VOICEPRINTS
          // Diarization as a background job over the recording's live pass,
          // then the voiceprints' names.
          app::put_finalize_voiceprints(*shell, app, services, live_pass_port());
#endif
          // Then the summary and chapters of the assistant.
          app::put_finalize_assistant(*shell, app, services, stop);
        });
    // Each way a finalization ends queues its own workflows.
    states.services->dispatch_workflows = [shell](std::string_view session_id, bool completed) {
      app::dispatch_session_workflows(*shell,
                                      completed ? records::WorkflowTrigger::Finalized
                                                : records::WorkflowTrigger::FinalizeFailed,
                                      session_id);
    };
    offers.offer(states.services);
    offers.offer(states.worker);
  };
  entry.rows = {{RowPlace::Finalize, app::finalize_command_rows}};
  // An opened step, so it follows the content keys the vault's own first
  // step takes in: a sealed session reads only then.
  entry.setup = {
      {SetupStep::OrphanRecovery, [state = options.state](StartupContext& ctx) -> StepResult {
         auto vault = ctx.shell.states().get<vault::VaultState>();
         if (!vault) return {};
         app::ShellPort* shell = &ctx.shell;
         vault->hooks().add_opened_step(
             "orphan recovery",
             [shell, state, spawn = ctx.spawn](
                 const vault::VaultHookContext&) -> std::expected<void, std::string> {
               app::start_orphan_scan(*shell, state, spawn);
               return {};
             });
         return {};
       }}};
  entry.exit = {
      {ExitStep::CancelFinalizations,
       [](StartupContext& ctx) { app::cancel_finalizing(ctx.shell); }},
      {ExitStep::Finalizations, [](StartupContext& ctx) { app::stop_finalizing(ctx.shell); }}};
  return entry;
}

// The library migrations: run by the vault lifecycle after each opening and
// key change, their passes stopped at exit. No command rows.
app::Subsystem migrations_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "migrations"};
  entry.setup = {
      {SetupStep::Migrations, [state = options.state](StartupContext& ctx) -> StepResult {
         (void)app::wire_migrations(ctx.shell, state, app::make_pipewire_source_graph());
         return {};
       }}};
  entry.exit = {
      {ExitStep::Migrations, [](StartupContext& ctx) { app::stop_migrations(ctx.shell); }}};
  return entry;
}

// The session view: deletion's ports (empty until workflows, phone sync and
// live naming fill them), the polishing pass's provider (the providers'
// resolution) and the private playback copies: their folder
// chosen and swept at set-up, released at a vault lock and at exit (a
// profile switch or move restarts the program, which is an exit).
app::Subsystem sessions_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "sessions"};
  entry.states = [state = options.state](StartupContext& ctx, StateOffers& offers) {
    auto edits = std::make_shared<app::SessionEditServices>();
    edits->finalizing = [](std::string_view session_id) {
      return app::is_finalize_running(std::string(session_id));
    };
    // The repair's summary and chapters come from the assistant.
    const app::RepairGenerators generators = app::repair_generators(ctx.shell);
    auto rebuild = [](std::function<std::expected<void, app::AppError>(std::string_view)> make) {
      return [make = std::move(make)](std::string_view session_id) -> sessions::Result<void> {
        auto made = make(session_id);
        if (!made)
          return std::unexpected(sessions::SessionError::of(sessions::SessionError::Kind::Config,
                                                            app::fmt_app_error(made.error())));
        return {};
      };
    };
    edits->summary = rebuild(generators.summary);
    edits->chapters = rebuild(generators.chapters);
    app::ShellPort* shell = &ctx.shell;
    edits->dispatch_imported = [shell](std::string_view session_id) {
      app::dispatch_session_workflows(*shell, records::WorkflowTrigger::Imported, session_id);
    };
    edits->dispatch_finalized = [shell](std::string_view session_id) {
      app::dispatch_session_workflows(*shell, records::WorkflowTrigger::Finalized, session_id);
    };
    offers.offer(edits);
    auto ports = std::make_shared<app::SessionDeletionPorts>();
    ports->stop_recording = [shell](std::string_view session_id) {
      return app::stop_recording_of(*shell, session_id);
    };
    // The "deleted" workflows' facts, taken while the session still exists.
    ports->snapshot_for_workflows = [shell](std::string_view session_id) {
      return app::workflow_snapshot(*shell, session_id);
    };
    ports->dispatch_deleted_workflows = [shell](const workflows::SessionSnapshot& snapshot) {
      app::dispatch_workflows(*shell, records::WorkflowTrigger::Deleted, snapshot);
    };
    fill_live_deletion_ports(*ports);
    if (state) app::put_tombstone_ports(*ports, ctx.shell, *state);
    offers.offer(ports);
    auto polish = std::make_shared<app::PolishServices>();
    polish->transport = [shell](std::optional<records::ProviderKind> requested) {
      return app::task_transport(shell->states(), requested, "polish");
    };
    offers.offer(polish);
    // A vault lock takes the live playback copy with it, and the voices
    // live speaker naming names slots after.
    if (auto vault = offers.offered<vault::VaultState>()) {
      add_live_names_vault_step(*vault);
      vault->hooks().add_closed_step(
          "playback copies",
          [](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            sessions::release_all_playback_files();
            return {};
          });
    }
  };
  entry.rows = {{RowPlace::Passes, app::pass_command_rows},
                {RowPlace::SessionNotes, app::session_notes_command_rows},
                {RowPlace::Sessions, app::session_command_rows},
                {RowPlace::SessionEdits, app::session_edit_command_rows},
                {RowPlace::SessionSpeakers, app::session_speaker_command_rows},
                {RowPlace::LiveSpeakers, app::live_speakers_command_rows}};
  entry.setup = {
      {SetupStep::PlaybackFolder,
       [](StartupContext& ctx) -> StepResult {
         sessions::init_playback_dir(
             sessions::private_media_dir(ctx.environment->get("XDG_RUNTIME_DIR")));
         return {};
       }},
      // Once a run, at the first vault open (set-up's or an
      // unlock's), after the orphan recovery has taken what it
      // finalizes again; stopped and joined at exit.
      {SetupStep::IntegritySweep, [state = options.state](StartupContext& ctx) -> StepResult {
         auto vault = ctx.shell.states().get<vault::VaultState>();
         if (!vault || !state) return {};
         auto sweep = std::make_shared<app::IntegritySweep>();
         app::ShellPort* shell = &ctx.shell;
         vault->hooks().add_opened_step(
             "integrity sweep",
             [shell, state,
              sweep](const vault::VaultHookContext&) -> std::expected<void, std::string> {
               sweep->start(*shell, state);
               return {};
             });
         ctx.keep({"integrity sweep", [sweep] { sweep->stop(); }});
         return {};
       }}};
  entry.exit = {
      {ExitStep::PlaybackCopies, [](StartupContext&) { sessions::release_all_playback_files(); }}};
  return entry;
}

// The library: tags, contacts, the listing and search, metadata and tag
// suggestions, storage. Its cached listing is dropped by every change
// announcement from set-up on; the clearing of raw audio asks the
// finalization's registry.
app::Subsystem library_entry() {
  app::Subsystem entry{.name = "library"};
  entry.states = [](StartupContext&, StateOffers& offers) {
    auto services = std::make_shared<app::LibraryServices>();
    services->is_finalizing = [](std::string_view session_id) {
      return app::is_finalize_running(std::string(session_id));
    };
    offers.offer(services);
  };
  entry.rows = {{RowPlace::Library, app::library_command_rows}};
  entry.setup = {{SetupStep::LibraryIndex, [](StartupContext&) -> StepResult {
                    app::set_library_index_invalidator(library::invalidate_library_index);
                    return {};
                  }}};
  return entry;
}

// The language-model providers: their stored configurations, the model
// listing and this machine's choice. The built-in model's ports are the
// downloads entry's `BuiltinModelState` (looked up at each call; without it
// refused as on a machine that cannot run the model); the gateway's
// installation id stays empty until phone sync gives one.
app::Subsystem providers_entry() {
  app::Subsystem entry{.name = "providers"};
  entry.states = [](StartupContext& ctx, StateOffers& offers) {
    auto services = std::make_shared<app::ProviderServices>();
    app::ShellPort* shell = &ctx.shell;
    services->builtin_verdict = [shell]()
        -> std::expected<std::shared_ptr<providers_http::LocalModel>, providers_http::AiError> {
      auto builtin = shell->states().get<app::BuiltinModelState>();
      if (!builtin) {
        return std::unexpected(
            providers_http::AiError::config(std::string(providers_http::kBuiltinUnsupportedText)));
      }
      return app::builtin_model_task_verdict(*builtin);
    };
    services->select_builtin = [shell](profile::AppState&) -> std::expected<void, app::AppError> {
      auto builtin = shell->states().get<app::BuiltinModelState>();
      if (!builtin) return std::unexpected(app::builtin_unsupported_error());
      return app::choose_builtin_provider(*builtin);
    };
    services->provider_changed = [shell] {
      if (auto builtin = shell->states().get<app::BuiltinModelState>())
        app::announce_builtin_model_status(*builtin);
    };
    offers.offer(services);
  };
  entry.rows = {{RowPlace::Providers, app::provider_command_rows}};
  return entry;
}

// The search model of the profile's (or TAMSU_EMBED_DIR's) folder, loaded by
// the first question.
std::expected<assistant::EmbedTexts, embeddings::EmbedError> load_search_model(
    app::ShellPort& shell) {
  auto state = shell.states().get<profile::AppState>();
  const std::filesystem::path dir = embeddings::embedding_model_dir(
      state ? std::optional<std::filesystem::path>(state->profile_dir()) : std::nullopt);
#if TAMSU_PROGRAM_WITH_EMBEDDINGS
  auto loaded = embeddings::load_embedding_model(dir);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto model = std::make_shared<embeddings::TextEmbedder>(std::move(*loaded));
  return [model](std::span<const std::string> texts) {
    return embeddings::embed_texts(*model, texts);
  };
#else
  if (auto present = embeddings::check_model_files(dir); !present)
    return std::unexpected(std::move(present.error()));
  return std::unexpected(embeddings::EmbedError{embeddings::EmbedErrorKind::Runtime,
                                                "this build has no onnxruntime", std::nullopt});
#endif
}

// The assistant: summaries, chapters, prompts, analyses, questions over the
// library, the in-meeting chat and the AI jobs the user started. A task
// finds its provider as the provider rows do; tags come from the library's
// tag store; a summary carries no device id until phone sync gives one. The
// search model's slot forgets its decoded indexes when the vault closes and
// lets the model go at exit.
app::Subsystem assistant_entry() {
  app::Subsystem entry{.name = "assistant"};
  entry.states = [](StartupContext& ctx, StateOffers& offers) {
    // The list announces through the shell.
    offers.offer(app::make_ai_jobs(ctx.shell));
    auto services = std::make_shared<app::AssistantServices>();
    services->resolution = [shell = &ctx.shell] { return app::resolution_inputs(shell->states()); };
    services->runtime = ctx.runtime;
    offers.offer(services);
    auto slot = std::make_shared<assistant::EmbeddingModelSlot>(
        [shell = &ctx.shell] { return load_search_model(*shell); });
    offers.offer(slot);
    if (auto vault = offers.offered<vault::VaultState>()) {
      std::weak_ptr<assistant::EmbeddingModelSlot> weak = slot;
      vault->hooks().add_closed_step(
          "search indexes",
          [weak](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            if (auto held = weak.lock()) held->clear_cache();
            return {};
          });
    }
  };
  entry.rows = {{RowPlace::Assistant, app::assistant_command_rows}};
  entry.exit = {{ExitStep::EmbeddingModel, [](StartupContext& ctx) {
                   if (auto slot = ctx.shell.states().get<assistant::EmbeddingModelSlot>())
                     slot->release();
                 }}};
  return entry;
}

// The webhook destinations (kept in the vault's key set) and the pushes of
// a session to one of them.
app::Subsystem integrations_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "integrations"};
  entry.states = [state = options.state](StartupContext&, StateOffers& offers) {
    auto services = std::make_shared<app::IntegrationServices>();
    services->library_context = [state] {
      return state ? app::library_context_of(*state) : library::LibraryContext{};
    };
    offers.offer(services);
  };
  entry.rows = {{RowPlace::Integrations, app::integration_command_rows}};
  return entry;
}

#if TAMSU_PROGRAM_WITH_VOICEPRINTS
// The voices: a session diarized again, its speakers' samples, enrolment,
// the voiceprint list and its edits, the rematch of the library.
app::Subsystem voiceprints_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "voiceprints"};
  // The voice models download into the profile; the lookups open them
  // from there without a restart.
  entry.states = [state = options.state](StartupContext&, StateOffers&) {
    if (state)
      voiceprints::set_profile_voice_model_dir(state->profile_dir() / "models" / "voiceprints");
  };
  entry.rows = {{RowPlace::Voiceprints,
                 [] { return with_live_voice_edits(app::voiceprint_command_rows()); }}};
  return entry;
}
#endif

// The calendar: its feeds, the opened event cache and the rows over them.
// The cache opened under the vault goes with the vault.
app::Subsystem calendar_entry() {
  app::Subsystem entry{.name = "calendar"};
  entry.states = [](StartupContext&, StateOffers& offers) {
    auto services =
        std::make_shared<calendar::CalendarServices>(calendar::CalendarServices::Options{});
    if (auto vault = offers.offered<vault::VaultState>()) {
      vault->hooks().add_closed_step(
          "calendar cache",
          [services](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            services->forget_cache();
            return {};
          });
    }
    offers.offer(services);
  };
  entry.rows = {{RowPlace::Calendar, app::calendar_command_rows}};
  return entry;
}

}  // namespace

app::ExitServices program_exit_services(app::ShellPort& shell) {
  app::ExitServices services;
  services.stop_recording = [&shell] { app::on_run_event(shell, common::real_sleeper()); };
  return services;
}

// The user's workflows: their store, listed, saved and deleted from the
// interface, and the engine that carries their runs out, woken by each
// opening of the vault and stopped at exit.
app::Subsystem workflows_entry() {
  app::Subsystem entry{.name = "workflows"};
  entry.states = [](StartupContext& ctx, StateOffers& offers) {
    auto ports = std::make_shared<app::WorkflowPorts>();
    ports->analyze =
        [analysis = app::prompt_analysis(ctx.shell)](
            std::string_view session_id,
            std::string_view prompt_id) -> std::expected<records::AnalysisResult, std::string> {
      auto result = analysis(session_id, prompt_id);
      if (!result) return std::unexpected(app::fmt_app_error(result.error()));
      return std::move(*result);
    };
    ports->delivery_error_text = [](const integrations::IntegrationError& error) {
      return app::fmt_app_error(app::app_error_from_integration(error));
    };
    ports->titles = [](const profile::AppState& state) {
      std::map<std::string, std::string> titles;
      auto rows = library::load_library_index(app::library_context_of(state));
      if (!rows || !*rows) return titles;
      for (const library::LibraryRow& row : **rows) {
        if (row.title) titles.emplace(row.session_id, *row.title);
      }
      return titles;
    };
    offers.offer(ports);
    auto handle = std::make_shared<app::WorkflowEngineHandle>();
    if (auto vault = offers.offered<vault::VaultState>()) {
      vault->hooks().add_opened_step(
          "workflow engine",
          [handle](const vault::VaultHookContext&) -> std::expected<void, std::string> {
            handle->wake();
            return {};
          });
    }
    offers.offer(handle);
  };
  entry.rows = {{RowPlace::Workflows, app::workflow_command_rows}};
  entry.setup = {{SetupStep::WorkflowEngine, [](StartupContext& ctx) -> StepResult {
                    auto handle = ctx.shell.states().get<app::WorkflowEngineHandle>();
                    if (!handle || !ctx.runtime)
                      return std::unexpected("workflow engine: no runtime");
                    handle->set(app::start_workflow_engine(ctx.shell, *ctx.runtime));
                    ctx.keep({"workflow engine", [handle] { handle->stop(); }});
                    return {};
                  }}};
  return entry;
}

// The assistant endpoint on 127.0.0.1: started and stopped by the vault's
// steps and the settings commands, stopped at exit. An imported meeting
// queues the workflows of "imported".
app::Subsystem mcp_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "mcp"};
  entry.states = [state = options.state](StartupContext& ctx, StateOffers& offers) {
    offers.offer(std::make_shared<mcp::McpHandle>());
    auto services = std::make_shared<app::McpServices>();
    services->runtime = ctx.runtime;
    services->host = app::make_mcp_tool_host(ctx.shell);
    services->vault_error = app::app_error_from_vault;
    services->library_context = [state] {
      return state ? app::library_context_of(*state) : library::LibraryContext{};
    };
    services->library_error_text = [](const library::LibraryError& error) {
      return app::fmt_app_error(app::app_error_from_library(error));
    };
    services->assistant_error_text = [](const assistant::AssistantError& error) {
      return app::fmt_app_error(app::app_error_from_assistant(error));
    };
    app::ShellPort* shell = &ctx.shell;
    services->search = [shell](std::string_view query, std::uint64_t top_k)
        -> std::expected<assistant::TranscriptSearchResult, std::string> {
      auto context = app::assistant_context(shell->states());
      auto slot = shell->states().get<assistant::EmbeddingModelSlot>();
      if (!context || !slot)
        return std::unexpected("config: embedding model not available: not set up");
      auto found = assistant::search_transcript_index(*context, *slot, query, top_k);
      if (!found)
        return std::unexpected(app::fmt_app_error(app::app_error_from_assistant(found.error())));
      return std::move(*found);
    };
    services->import_session =
        [state](const json::JsonValue& arguments) -> std::expected<std::string, std::string> {
      auto request = app::import_session_request_from_value(arguments);
      if (!request) {
        return std::unexpected(
            fmt::format("bad import_session arguments: {}", request.error().to_string()));
      }
      if (!state) return std::unexpected("config: import is not available");
      sessions::MarkdownImport import;
      import.sessions_root = state->profile_dir() / "sessions";
      import.request = std::move(*request);
      import.now = static_cast<std::int64_t>(common::unix_now_secs(state->clock()));
      import.known_tag_ids = [dir = state->profile_dir()](const std::vector<std::string>& ids) {
        return library::known_tag_ids_of(library::load_tag_resolution(dir), ids);
    };
    auto id = sessions::import_session(sealfile::sealing_state(), import);
    if (!id) return std::unexpected(app::fmt_app_error(app::app_error_from_session(id.error())));
    return std::move(*id);
  };
  services->dispatch_imported = [shell](std::string_view session_id) {
    app::dispatch_session_workflows(*shell, records::WorkflowTrigger::Imported, session_id);
  };
  offers.offer(services);
};
entry.rows = {{RowPlace::Mcp, app::mcp_command_rows}};
entry.exit = {{ExitStep::McpServer, [](StartupContext& ctx) {
                 if (auto handle = ctx.shell.states().get<mcp::McpHandle>()) {
                   handle->stop(std::chrono::seconds(3));
                 }
               }}};
return entry;
}

// The phone link: its commands and the Bluetooth peripheral, which on this
// platform never opens (phones reach the desktop over the LAN).
app::Subsystem phone_sync_entry(const ProgramOptions& options) {
  app::Subsystem entry{.name = "phone sync"};
  // The import worker's one thread, shared by the listener's hello port and
  // the exit, which stops it after the listener.
  auto worker = std::make_shared<std::shared_ptr<phone_sync::ImportWorker>>();
  entry.states = [state = options.state, port = options.sync_port, worker](StartupContext& ctx,
                                                                           StateOffers& offers) {
    auto vault = offers.offered<vault::VaultState>();
    auto peripheral = std::make_shared<phone_sync::PeripheralHandle>(
        phone_sync::linux_peripheral_backend(), [] { return std::chrono::steady_clock::now(); });
    if (state && vault) {
      phone_sync::SyncServerLimits limits;
      if (port) limits.port = *port;
      auto ports = app::sync_server_ports(ctx.shell, ctx.runtime, *state, *vault);
      if (ctx.runtime) {
        // The import's own ports, and the finishing of what it imported.
        phone_sync::ImportPorts import_ports = app::sync_import_ports(*state, *vault);
        import_ports.finish = app::imported_phone_finish_port(ctx.shell, state);
        // A phone with news is asked to collect it over Bluetooth, which
        // this platform's peripheral never offers: it collects at its
        // next hello.
        import_ports.wake_phone = [peripheral](std::string_view device) {
          peripheral->wake_phone(device);
        };
        *worker = std::make_shared<phone_sync::ImportWorker>(std::move(import_ports),
                                                             app::sync_event_port(ctx.shell));
        ports.exchange.handle_hello = [import = *worker](std::string_view device,
                                                         const records::SyncIdentity& identity) {
          import->offer(device, identity);
        };
      }
      offers.offer(std::make_shared<phone_sync::SyncServerHandle>(std::move(ports), limits));
    }
    offers.offer(peripheral);
  };
  entry.rows = {{RowPlace::Sync, app::sync_command_rows}};
  entry.exit = {{ExitStep::PhoneSync, [worker](StartupContext& ctx) {
                   if (auto handle = ctx.shell.states().get<phone_sync::SyncServerHandle>()) {
                     handle->stop();
                   }
                   if (*worker) (*worker)->stop(std::chrono::seconds(5));
                 }}};
  return entry;
}

std::shared_ptr<app::OnboardingPort> model_onboarding(app::ShellPort& shell) {
  return std::make_shared<ModelOnboarding>(shell);
}

std::vector<app::Subsystem> program_subsystems(const ProgramOptions& options) {
  std::vector<app::Subsystem> entries;
  entries.push_back(core_entry(options));
  entries.push_back(settings_entry(options));
  // Before the recording, whose services watch devices through its hub.
  entries.push_back(devices_entry());
  entries.push_back(recording_entry(options));
  entries.push_back(vault_entry(options));
  entries.push_back(migrations_entry(options));
  entries.push_back(hotkey_entry(options));
  entries.push_back(profile_entry(options));
  entries.push_back(downloads_entry(options));
  entries.push_back(windows_entry());
  entries.push_back(desktop_entry(options));
  // After the vault, whose step opens it before the scan reads sessions.
  entries.push_back(finalize_entry(options));
  entries.push_back(sessions_entry(options));
  entries.push_back(providers_entry());
  entries.push_back(library_entry());
  entries.push_back(assistant_entry());
  entries.push_back(integrations_entry(options));
  entries.push_back(mcp_entry(options));
  entries.push_back(phone_sync_entry(options));
#if TAMSU_PROGRAM_WITH_VOICEPRINTS
  entries.push_back(voiceprints_entry(options));
#endif
  entries.push_back(calendar_entry());
  entries.push_back(workflows_entry());
  if (!options.extra_rows.empty()) {
    app::Subsystem extra{.name = "automation"};
    extra.rows = {{RowPlace::Automation, [rows = options.extra_rows] { return rows; }}};
    entries.push_back(std::move(extra));
  }
  return entries;
}

}  // namespace tamsu::program
