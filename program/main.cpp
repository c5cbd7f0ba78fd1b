// The program's entry: the start-up sequence, in order, then the set-up of
// the subsystems once the main window exists, the event loop and the exit.
// Every subsystem joins through its entry in subsystems.cpp; this file names
// none. What the shipped program and the window tests' program add on top
// comes from program_extensions() (extensions.hpp), the one difference
// between the two.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions.hpp"
#include "startup_dialog.hpp"
#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "subsystems.hpp"
#include "tamsu/app/app_context.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/runtime_tasks.hpp"
#include "tamsu/app/subsystem.hpp"
#include "tamsu/app/window_ops.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/profile/single_instance.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/shell/assets.hpp"
#include "tamsu/shell/gtk_shell.hpp"
#include "ui_assets.hpp"

namespace {

constexpr std::string_view kTarget = "tamsu_app";
// Start-up failures that leave nothing to run.
constexpr int kFatalExit = 101;

[[noreturn]] void stop_starting(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(kFatalExit);
}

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

// The windows of the running program, for the subsystems' set-up steps.
class ShellWindows final : public tamsu::app::WindowHost {
 public:
  explicit ShellWindows(tamsu::shell::GtkShell& shell) : shell_(shell) {}
  std::expected<void, std::string> create_window(const tamsu::app::WindowConfig& config) override {
    return shell_.create_window(config);
  }
  void set_record_hotkey_handler(std::function<void()> on_press) override {
    shell_.set_record_hotkey_handler(std::move(on_press));
  }

 private:
  tamsu::shell::GtkShell& shell_;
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

// Milliseconds since the kernel started this process (its exec), from the
// start time the kernel keeps; none when it cannot be read.
std::optional<long long> ms_since_exec() {
  std::FILE* file = std::fopen("/proc/self/stat", "r");
  if (file == nullptr) return std::nullopt;
  char buffer[1024] = {};
  const std::size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  // The fields after the command name, which may hold spaces itself.
  const char* rest = std::strrchr(buffer, ')');
  if (got == 0 || rest == nullptr) return std::nullopt;
  unsigned long long start_ticks = 0;
  // State is field 3; the start time field 22.
  if (std::sscanf(
          rest + 2,
          "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &start_ticks) != 1)
    return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return now_ms - static_cast<long long>(start_ticks) * 1000 / ticks_per_second;
}

std::filesystem::path program_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

int main(int argc, char** argv) {
  namespace app = tamsu::app;
  namespace program = tamsu::program;
  namespace profile = tamsu::profile;
  // A closed pipe or socket is an error value of the write, not the end of
  // the program; before any thread starts, and children get the default
  // back from the runner.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit is a write that fails (EFBIG), as a full disk's does,
  // not the end of the recording that writes it.
  std::signal(SIGXFSZ, SIG_IGN);
  // Kept before the window system takes its own arguments out, for a
  // restart.
  const std::vector<std::string> arguments(argv, argv + argc);
  app::EnvironmentVariables& environment_variables = app::process_environment();

  if (auto set = program::apply_display_backend(environment_variables); !set)
    stop_starting(set.error());
  std::fprintf(stderr, "[startup] webkit compositor: %s\n",
               program::webkit_compositor_report(environment_variables).c_str());
  g_set_prgname(std::string(app::kAppIdentifier).c_str());
  g_set_application_name(std::string(app::kProductName).c_str());
  // Speech and language work sizes its own thread use; the BLAS library
  // must not add a pool of its own to each call. Before the logger starts.
  if (auto set = program::cap_blas_environment(environment_variables); !set)
    stop_starting(set.error());
  tamsu::runtime::cap_openblas_threads(1);
  tamsu::runtime::ensure_normal_priority_runner();

  // TAMSU_PROFILE_DIR, else the folder bootstrap.json names, else the
  // per-user data folder; a chosen folder that fails is reported once the
  // log is open, and the profile state keeps the reason.
  const profile::UserEnvironment environment = profile::UserEnvironment::from_process();
  auto resolved = profile::resolve_profile_dir(environment);
  if (!resolved) stop_starting(resolved.error());
  const std::filesystem::path profile_dir = resolved->dir;
  ::chmod(profile_dir.c_str(), 0700);

  auto app_state = profile::app_state_new(profile_dir, resolved->fallback_error,
                                          program::is_catalogue_speech_model);
  auto verbosity =
      program::apply_debug_level(program::machine_debug_level(*app_state), environment_variables);
  if (!verbosity) stop_starting(verbosity.error());

  auto log_file = tamsu::log::init_logging(profile_dir / "logs", verbosity->verbose);
  if (!log_file) {
    std::fprintf(stderr, "logging init failed: %s\n", log_file.error().text.c_str());
  } else {
    TAMSU_INFO(kTarget, "tamsu build sha: {}", tamsu::common::build_commit());
    TAMSU_INFO(kTarget, "tamsu profile: {}", profile_dir.string());
    TAMSU_INFO(kTarget, "logging: file={} level={} verbose={}", log_file->string(),
               program::debug_level_name(verbosity->level), verbosity->verbose);
  }
  // An installed copy's model folders, exported while the process still has
  // none of the threads that read the environment (the runtime's, the window
  // system's, the device watch's): glibc's setenv may free the variable list
  // a concurrent getenv walks. Once the log is open, so the exports are in it.
  const std::optional<std::filesystem::path> resource_dir =
      program::resource_dir_of(program_path());
  if (resource_dir) (void)program::export_model_folders(*resource_dir, environment_variables);
  profile::report_profile_resolution(*resolved);
  if (resolved->fallback_error) {
    // Said before any window, so the user is not handed an empty profile
    // without knowing why.
    auto choice = program::ask_profile_fallback(&argc, &argv, *resolved->fallback_error);
    if (choice == program::ProfileFallbackChoice::Quit) {
      TAMSU_INFO(kTarget, "profile: the user chose to quit rather than use the default folder");
      return 1;
    }
  }

  // Held until the process ends; the kernel lets go of it when we die.
  auto lock = profile::acquire_instance_lock(profile_dir);
  if (!lock) {
    if (lock.error().kind == profile::InstanceLockError::Kind::Held) {
      TAMSU_WARN(
          kTarget, "another copy holds the profile (pid {})",
          lock.error().holder ? std::to_string(*lock.error().holder) : std::string("unknown"));
      // The running copy brings its window forward (it may have been
      // minimised or hidden behind the mini bar), so the message points at
      // a window the user can see.
      if (auto shown = profile::ask_running_copy_to_show(profile_dir, std::chrono::seconds(3));
          !shown) {
        TAMSU_WARN(kTarget, "single-instance: the running copy did not show its window: {}",
                   shown.error());
      }
      std::fprintf(stderr, "%s\n", std::string(profile::kAlreadyRunningText).c_str());
      // Without a display the line above is all the user gets.
      if (gtk_init_check(&argc, &argv)) tamsu::shell::show_already_running_dialog();
      return 1;
    }
    TAMSU_WARN(kTarget, "single-instance: lockfile write failed for {}: {}",
               (profile_dir / profile::kInstanceLockFile).string(), lock.error().text);
  }

  std::vector<app::Subsystem> subsystems =
      program::program_subsystems({.state = app_state,
                                   .env = environment,
                                   .model_catalogue = nullptr,
                                   .extra_rows = {},
                                   .builtin_worker = std::nullopt});
  if (verbosity->verbose) app::start_verbose_services(subsystems);

  program::log_telemetry_banner();
  program::register_profile_roots(*app_state);

  auto context = app::build_context_on_own_thread(tamsu::ui::ui_asset_table());
  if (!context) {
    if (context.error().kind == app::ContextThreadError::Kind::ThreadNotStarted)
      stop_starting(context.error().text);
    stop_starting("the generated application context panicked during creation: " +
                  context.error().text);
  }

  if (!gtk_init_check(&argc, &argv)) stop_starting("cannot open the display");

  auto runtime = tamsu::runtime::Runtime::create(tamsu::runtime::RuntimeOptions{});
  if (!runtime) stop_starting("cannot start the runtime: " + runtime.error().text());

  // The table the program serves: every entry's rows, and those of this
  // build (the window tests' rows name the rest of the table).
  program::Extensions extensions = program::program_extensions(app::subsystem_rows(subsystems));
  subsystems = program::program_subsystems({.state = app_state,
                                            .env = environment,
                                            .model_catalogue = extensions.model_catalogue,
                                            .extra_rows = extensions.rows,
                                            .builtin_worker = extensions.builtin_worker,
                                            .builtin_on_cpu = extensions.builtin_on_cpu,
                                            .builtin_idle = extensions.builtin_idle,
                                            .sync_port = extensions.sync_port});
  std::vector<app::CommandDef> table = app::subsystem_rows(subsystems);

  tamsu::shell::ShellOptions options;
#ifndef NDEBUG
  options.devtools = true;
#endif
  options.automation = extensions.automation;
  options.on_first_paint = [] {
    if (auto elapsed = ms_since_exec())
      TAMSU_INFO(kTarget, "[startup] first paint after {} ms", *elapsed);
  };
  auto shell = tamsu::shell::GtkShell::create(std::move(*context), options);
  if (!shell) stop_starting("cannot start the window shell: " + shell.error());

  ShellWindows windows(**shell);
  auto restarter = std::make_shared<RestartAfterExit>(**shell);
  app::StartupContext startup{.shell = **shell,
                              .spawn = app::runtime_task_spawner(*runtime),
                              .runtime = &*runtime,
                              .windows = &windows,
                              .restarter = restarter,
                              .builtin_stylesheet = builtin_stylesheet,
                              .resource_dir = resource_dir,
                              .environment = &environment_variables};
  (void)app::register_subsystem_states(startup, subsystems, program::kStateOrder);

  app::Dispatcher dispatcher(
      app::DispatcherConfig{shell->get(), app::runtime_task_spawner(*runtime), std::move(table)});
  (*shell)->attach(dispatcher);

  for (const app::WindowConfig& window : (*shell)->context().config.windows) {
    if (!window.create) continue;
    if (auto built = (*shell)->create_window(window); !built) stop_starting(built.error());
  }
  // On the main thread, before the loop answers the interface's first call:
  // a page's first call sees the vault as set-up left it.
  app::run_setup(startup, subsystems);
  // A later start on this profile asks for the main window here instead of
  // running a second copy.
  std::unique_ptr<profile::InstanceDoor> door;
  if (lock) {
    auto opened = profile::InstanceDoor::open(profile_dir, [&shell] {
      if (auto shown = app::present_window(**shell); !shown)
        TAMSU_WARN(kTarget, "single-instance: {}", shown.error());
    });
    if (opened) {
      door = std::move(*opened);
    } else {
      TAMSU_WARN(kTarget, "single-instance: no door for a later start: {}", opened.error());
    }
  }

  // An interrupt, a termination or a hang-up (the terminal that started the
  // program closed) takes the same way out as "Quit": a recording is
  // stopped and flushed rather than cut off where the signal found it. A
  // hang-up the program was started to ignore (nohup) stays ignored.
  auto quit = [](gpointer data) -> gboolean {
    (void)static_cast<tamsu::shell::GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, shell->get());
  g_unix_signal_add(SIGTERM, quit, shell->get());
  struct sigaction hang_up {};
  if (::sigaction(SIGHUP, nullptr, &hang_up) == 0 && hang_up.sa_handler != SIG_IGN)
    g_unix_signal_add(SIGHUP, quit, shell->get());

  (*shell)->run();
  TAMSU_INFO(kTarget, "event loop ended");
  auto stop_subsystems = [&] {
    door.reset();
    app::run_exit(startup, subsystems);
    runtime->shutdown(std::chrono::seconds(2));
  };
  if (!restarter->requested()) {
    // The one way out: the recording stopped and flushed, the subsystems
    // stopped, then the process ends without running destructors of
    // threads that may still be winding down.
    app::ExitServices exit_services = program::program_exit_services(**shell);
    exit_services.stop_owned_threads = stop_subsystems;
    exit_services.end_process = [](int status) { ::_exit(status); };
    app::run_exit_sequence(exit_services);
  }
  stop_subsystems();
  if (restarter->requested()) {
    TAMSU_INFO(kTarget, "restarting");
    if (lock) *lock = profile::InstanceLock();
    restart_program(arguments);
    return kFatalExit;
  }
  return 0;
}
