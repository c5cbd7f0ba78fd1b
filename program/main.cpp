// The program's entry: the start-up sequence, in order, then the set-up of
// the long-lived services once the shell exists. What the shipped program
// and the window tests' program add on top comes from program_extensions()
// (extensions.hpp), the one difference between the two.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extensions.hpp"
#include "program_table.hpp"
#include "tamsu/app/app_context.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/desktop_services.hpp"
#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/download_queue_commands.hpp"
#include "tamsu/app/finalize_commands.hpp"
#include "tamsu/app/hotkey_start.hpp"
#include "tamsu/app/live_engines.hpp"
#include "tamsu/app/meeting_detect.hpp"
#include "tamsu/app/mic_meter_commands.hpp"
#include "tamsu/app/power_supply.hpp"
#include "tamsu/app/profile_commands.hpp"
#include "tamsu/app/profile_dir.hpp"
#include "tamsu/app/record_hotkey.hpp"
#include "tamsu/app/recording_capture.hpp"
#include "tamsu/app/runtime_tasks.hpp"
#include "tamsu/app/settings_store.hpp"
#include "tamsu/app/single_instance.hpp"
#include "tamsu/app/topology_feed.hpp"
#include "tamsu/app/transducer_clients.hpp"
#include "tamsu/app/vault_commands.hpp"
#include "tamsu/app/vault_lifecycle_commands.hpp"
#include "tamsu/app/windows.hpp"
#include "tamsu/audio/topology.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/download_queue.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/shell/assets.hpp"
#include "tamsu/shell/gtk_shell.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "ui_assets.hpp"
#if TAMSU_WITH_WHISPER
#include "tamsu/providers-local/speech.hpp"
#endif
#if TAMSU_PROGRAM_WITH_TRANSDUCER
#include "tamsu/providers-local/transducer_model.hpp"
#endif

namespace {

constexpr std::string_view kTarget = "tamsu_app";
// Start-up failures that leave nothing to run.
constexpr int kFatalExit = 101;

// The machine and the speech engines' budgets, once per start. The Whisper
// back end is chosen for this processor here, once; without one the program
// still runs, and transcription reports the same error.
void log_telemetry_banner() {
  std::string backend = "none";
#if TAMSU_WITH_WHISPER
  if (auto loaded = tamsu::providers_local::whisper_backend()) {
    backend = *loaded;
  } else {
    TAMSU_WARN(kTarget, "{}", loaded.error());
  }
#endif
  const std::size_t cores = tamsu::runtime::available_processors();
  TAMSU_INFO(kTarget, "=== tamsu telemetry ===");
  TAMSU_INFO(kTarget, "platform: os={} arch={} cores={} form_factor={} whisper_backend={}", "linux",
             "x86_64", cores, tamsu::app::has_battery() ? "laptop" : "desktop", backend);
  TAMSU_INFO(kTarget, "version: {} sha: {}", tamsu::common::program_version(),
             tamsu::common::build_commit());
  TAMSU_INFO(kTarget,
             "asr caps: live_whisper_threads={} finalize_cpu_budget={} "
             "finalize_whisper_threads<=8",
             tamsu::app::live_whisper_threads(0, static_cast<std::uint32_t>(cores)),
             tamsu::runtime::finalize_thread_count());
}

// What runs once the shell and its dispatcher exist, in this order: the
// device feed of the interface, the record hot-key, the hidden small
// windows. Each failing step is logged and the next one runs.
// A profile switch or move ends the window loop (posted to the loop's own
// thread, so the core shuts down in order); main then lets go of the
// profile's lock and starts the program afresh with the same arguments.
class RestartAfterExit : public tamsu::app::Restarter {
 public:
  explicit RestartAfterExit(tamsu::shell::GtkShell& shell) : shell_(&shell) {}
  void restart() override {
    requested_.store(true);
    shell_->quit();
  }
  bool requested() const { return requested_.load(); }

 private:
  tamsu::shell::GtkShell* shell_;
  std::atomic<bool> requested_{false};
};

// The interface's own style sheet, whose design tokens seed the user's
// first theme file; empty when the build carries none.
std::string builtin_stylesheet() {
  const tamsu::app::AssetTable& table = tamsu::ui::ui_asset_table();
  for (const tamsu::app::AssetEntry& entry : table.entries) {
    if (!entry.path.starts_with("/assets/") || !entry.path.ends_with(".css")) continue;
    auto bytes = tamsu::shell::decompress_asset(entry);
    if (!bytes) return {};
    return std::string(bytes->begin(), bytes->end());
  }
  return {};
}

void restart_program(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
}

std::shared_ptr<tamsu::app::TopologyHubHandle> setup_app(tamsu::shell::GtkShell& shell) {
  // The topology hub lives for the whole run; the interface's device list
  // and every recording subscribe to it.
  auto topology = tamsu::app::start_topology_feed(shell, tamsu::audio::spawn_topology_hub());
  shell.states().manage(topology);

  // The stored combination ("Control+Alt+R" on a machine that never chose
  // one; none when the user turned it off).
  if (auto state = shell.states().get<tamsu::app::AppState>()) {
    const std::optional<std::string> hotkey =
        tamsu::app::current_machine_settings(*state).record_hotkey;
    if (auto registered = tamsu::app::register_record_hotkey(shell, hotkey); !registered)
      TAMSU_WARN(kTarget, "record hotkey: {}", tamsu::app::fmt_app_error(registered.error()));
  }

  // Until the start-up sequence has a step of its own for it: a vault in
  // machine mode opens without the user and what follows an opening runs;
  // the watch for content keys synced in from other computers starts
  // whatever the vault's state.
  if (auto lifecycle = shell.states().get<tamsu::vault::VaultLifecycle>()) {
    tamsu::vault::VaultState& vault = lifecycle->vault();
    if (tamsu::vault::unlock_machine_vault_at_start(lifecycle->mode_context(), vault)) {
      vault.hooks().run_opened({lifecycle->place().profile_dir, vault});
    } else if (!lifecycle->vault().is_unlocked()) {
      TAMSU_INFO(kTarget, "waiting for the vault to be unlocked");
    }
    lifecycle->start_content_key_watch();
  }

  return topology;
}

// The batch transcription's ports: the models of the program's catalogue
// installed in the profile, and the transducer's loader where the program
// carries onnxruntime.
tamsu::app::TranscribePorts finalize_transcribe_ports(const tamsu::models::Catalogue& catalogue) {
  tamsu::app::TranscribePorts ports;
  ports.model_rows = [&catalogue](const tamsu::records::MachineSettings& machine,
                                  const std::filesystem::path& models_dir) {
    return tamsu::app::catalogue_asr_model_rows(catalogue, machine, models_dir);
  };
#if TAMSU_PROGRAM_WITH_TRANSDUCER
  ports.transducer_loader = [](const std::filesystem::path& folder, std::uint32_t threads) {
    return tamsu::providers_local::transducer_batch_loader(folder, {threads, true});
  };
#endif
  return ports;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe or socket is an error value of the write, not the end of
  // the program; children get the default back from the runner.
  std::signal(SIGPIPE, SIG_IGN);
  // Kept before the window system takes its own arguments out, for a
  // restart.
  const std::vector<std::string> arguments(argv, argv + argc);
  // Speech and language work sizes its own thread use; the BLAS library
  // must not add a pool of its own to each call.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  tamsu::runtime::cap_openblas_threads(1);
  tamsu::runtime::ensure_normal_priority_runner();

  // TAMSU_PROFILE_DIR, else the folder bootstrap.json names, else the
  // per-user data folder; a chosen folder that fails is reported once the
  // log is open, and the profile state keeps the reason.
  const tamsu::app::UserEnvironment environment = tamsu::app::UserEnvironment::from_process();
  auto resolved = tamsu::app::resolve_profile_dir(environment);
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().c_str());
    return kFatalExit;
  }
  const std::filesystem::path profile = resolved->dir;
  ::chmod(profile.c_str(), 0700);

  const bool verbose = false;
  auto log_file = tamsu::log::init_logging(profile / "logs", verbose);
  if (!log_file) {
    std::fprintf(stderr, "logging init failed: %s\n", log_file.error().text.c_str());
  } else {
    TAMSU_INFO(kTarget, "tamsu {} ({})", tamsu::common::program_version(),
               tamsu::common::build_commit());
    TAMSU_INFO(kTarget, "tamsu profile: {}", profile.string());
    TAMSU_INFO(kTarget, "logging: file={} level={} verbose={}", log_file->string(), "Off", verbose);
  }
  tamsu::app::report_profile_resolution(*resolved);

  // Held until the process ends; the kernel lets go of it when we die.
  auto lock = tamsu::app::acquire_instance_lock(profile);
  if (!lock) {
    if (lock.error().kind == tamsu::app::InstanceLockError::Kind::Held) {
      TAMSU_WARN(
          kTarget, "another copy holds the profile (pid {})",
          lock.error().holder ? std::to_string(*lock.error().holder) : std::string("unknown"));
      std::fprintf(stderr, "%s\n", std::string(tamsu::app::kAlreadyRunningText).c_str());
      // Without a display the line above is all the user gets.
      if (gtk_init_check(&argc, &argv)) tamsu::shell::show_already_running_dialog();
      return 1;
    }
    TAMSU_WARN(kTarget, "single-instance: lockfile write failed for {}: {}",
               (profile / tamsu::app::kInstanceLockFile).string(), lock.error().text);
  }

  log_telemetry_banner();

  auto app_state = tamsu::app::app_state_new(profile, resolved->fallback_error);

  auto context = tamsu::app::build_context_on_own_thread(tamsu::ui::ui_asset_table());
  if (!context) {
    if (context.error().kind == tamsu::app::ContextThreadError::Kind::ThreadNotStarted) {
      std::fprintf(stderr, "%s\n", context.error().text.c_str());
    } else {
      std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                   context.error().text.c_str());
    }
    return kFatalExit;
  }

  g_set_prgname("tamsu");
  g_set_application_name(std::string(tamsu::app::kProductName).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "cannot open the display\n");
    return kFatalExit;
  }

  auto runtime = tamsu::runtime::Runtime::create(tamsu::runtime::RuntimeOptions{});
  if (!runtime) {
    std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().text().c_str());
    return kFatalExit;
  }

  std::vector<tamsu::app::CommandDef> table = tamsu::program::program_command_table();
  tamsu::program::Extensions extensions = tamsu::program::program_extensions(table);
  for (tamsu::app::CommandDef& row : extensions.rows) table.push_back(std::move(row));

  tamsu::shell::ShellOptions options;
#ifndef NDEBUG
  options.devtools = true;
#endif
  options.automation = extensions.automation;
  auto shell = tamsu::shell::GtkShell::create(std::move(*context), options);
  if (!shell) {
    std::fprintf(stderr, "cannot start the window shell: %s\n", shell.error().c_str());
    return kFatalExit;
  }

  // The recording's shared objects; the notifier goes before the shell.
  auto settings_notifier =
      tamsu::app::wire_recording(**shell, app_state, tamsu::app::runtime_task_spawner(*runtime));
  // Live transcription on the transducer, where the build has onnxruntime.
  tamsu::app::register_transducer_clients(**shell);
  // The vault starts locked; a lock keeps the running recording's key.
  auto vault_state =
      tamsu::app::make_vault_state((*shell)->states().get<tamsu::app::ActiveRecordingHandle>());
  (*shell)->states().manage(vault_state);
  // What runs when the vault opens and closes; machine mode's secret lies in
  // the per-user configuration folder.
  auto config_dir = tamsu::app::app_config_dir(environment);
  if (!config_dir) {
    TAMSU_WARN(kTarget, "configuration folder: {}", config_dir.error().display());
  }
  auto vault_lifecycle = tamsu::app::wire_vault_lifecycle(
      **shell, *app_state, *vault_state, config_dir ? *config_dir : std::filesystem::path());
  tamsu::app::Dispatcher dispatcher(tamsu::app::DispatcherConfig{
      shell->get(), tamsu::app::runtime_task_spawner(*runtime), std::move(table)});
  (*shell)->attach(dispatcher);
  // Until start-up has a registry of subsystems, the download queue starts
  // here, after the state it hangs on is registered.
  auto download_queue = tamsu::app::start_download_queue(**shell, *app_state,
                                                         extensions.model_catalogue
                                                             ? *extensions.model_catalogue
                                                             : tamsu::models::compiled_catalogue());
  // Finalization: the cascade's services, the recovery worker, and the
  // launch reconcile with the orphan scan of the sessions a crash or a
  // killed recorder left unfinished.
  auto finalize_worker = tamsu::app::wire_finalize(
      **shell, app_state,
      finalize_transcribe_ports(extensions.model_catalogue ? *extensions.model_catalogue
                                                           : tamsu::models::compiled_catalogue()),
      tamsu::app::runtime_task_spawner(*runtime));
  // A press of the record hot-key starts a recording as a task of the
  // runtime, once the profile is ready for one.
  auto hotkey_start = std::make_shared<tamsu::app::HotkeyStartServices>();
  hotkey_start->runtime = &*runtime;
  hotkey_start->ready_to_record = tamsu::app::profile_ready_to_record(environment, vault_state);
  (*shell)->states().manage(hotkey_start);

  // The profile's place, the terms and consent, themes and the first run.
  auto restarter = std::make_shared<RestartAfterExit>(**shell);
  auto profile_services = std::make_shared<tamsu::app::ProfileServices>();
  profile_services->env = environment;
  profile_services->restarter = restarter;
  profile_services->builtin_stylesheet = builtin_stylesheet;
  profile_services->busy = [recording =
                                (*shell)->states().get<tamsu::app::ActiveRecordingHandle>()]()
      -> std::optional<std::string> {
    if (!recording) return std::nullopt;
    auto held = recording->lock();
    if (recording->slot()) return std::string("a recording is in progress — stop it first");
    return std::nullopt;
  };
  (*shell)->states().manage(profile_services);
  (*shell)->states().manage(std::make_shared<tamsu::app::DialogPicks>());
  (*shell)->set_record_hotkey_handler(tamsu::app::hotkey_shortcut_handler(**shell));

  for (const tamsu::app::WindowConfig& window : (*shell)->context().config.windows) {
    if (!window.create) continue;
    if (auto built = (*shell)->create_window(window); !built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      return kFatalExit;
    }
  }
  auto topology = setup_app(**shell);
  auto desktop_services = tamsu::app::start_desktop_services(**shell, *app_state);
  // The tray, the close handlers, the hidden small windows and the
  // meeting-detect loop.
  tamsu::app::wire_window_logic(**shell);
  auto meeting_detect = tamsu::app::wire_meeting_reminders(**shell);

  // An interrupt or termination takes the same way out as "Quit".
  auto quit = [](gpointer data) -> gboolean {
    (void)static_cast<tamsu::shell::GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, shell->get());
  g_unix_signal_add(SIGTERM, quit, shell->get());

  (*shell)->run();
  TAMSU_INFO(kTarget, "event loop ended");
  auto stop_owned_threads = [&] {
    meeting_detect.reset();
    // A recovery run in hand ends before the shell it reports to.
    finalize_worker->stop();
    // The watch takes content keys in and emits through the shell.
    vault_lifecycle->stop_content_key_watch();
    // The feed emits through the shell: it ends before the shell does.
    topology->stop();
    // Meter threads emit through the shell: they end before it goes.
    if (auto meters = (*shell)->states().get<tamsu::app::PreviewMeterRegistry>()) {
      (void)tamsu::app::release_preview_meters(*meters);
    }
    // The runner emits through the shell: it ends before the shell does, and
    // a running download keeps its part file for the next start.
    download_queue->stop();
    // The sleep watch emits through the shell.
    desktop_services.reset();
    settings_notifier.reset();
    runtime->shutdown(std::chrono::seconds(2));
  };
  if (!restarter->requested()) {
    tamsu::app::ExitServices exit_services;
    exit_services.stop_owned_threads = stop_owned_threads;
    exit_services.end_process = [](int status) { ::_exit(status); };
    tamsu::app::run_exit_sequence(**shell, exit_services);
  }
  tamsu::app::stop_recording_at_exit(**shell);
  stop_owned_threads();
  if (restarter->requested()) {
    TAMSU_INFO(kTarget, "restarting");
    if (lock) *lock = tamsu::app::InstanceLock();
    restart_program(arguments);
    return kFatalExit;
  }
  return 0;
}
