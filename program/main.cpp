// The program's entry. Until the full start-up sequence exists it does the
// least that opens the application: logging, the profile folder, the
// single-instance lock, the command table, and the shell with the main
// window and the hidden "mini" and "reminder" windows.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "profile_dir.hpp"
#include "tamsu/app/app_context.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/hotkey_start.hpp"
#include "tamsu/app/live_engines.hpp"
#include "tamsu/app/mic_meter_commands.hpp"
#include "tamsu/app/power_supply.hpp"
#include "tamsu/app/recording_capture.hpp"
#include "tamsu/app/runtime_tasks.hpp"
#include "tamsu/app/single_instance.hpp"
#include "tamsu/common/build_info.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/runtime.hpp"
#include "tamsu/shell/gtk_shell.hpp"
#include "ui_assets.hpp"
#if TAMSU_WITH_WHISPER
#include "tamsu/providers-local/speech.hpp"
#endif

namespace {

constexpr std::string_view kTarget = "tamsu_app";
// Start-up failures that leave nothing to run.
constexpr int kFatalExit = 101;

#ifdef TAMSU_ENABLE_AUTOMATION
bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

// Lets a test drive the core's event path end to end: the page asks, a task
// of the runtime emits, as real core code would.
tamsu::app::CommandDef automation_emit_row() {
  using namespace tamsu::app;
  return CommandDef{
      .name = "automation_emit",
      .mode = CommandMode::Async,
      .args = {{"event", ArgType::Text},
               {"payload", ArgType::Json},
               {"target", ArgType::OptionalText}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        std::string payload = tamsu::json::write_json_compact(ctx.json("payload"));
        const std::string* target = ctx.optional_text("target");
        auto sent = target != nullptr ? ctx.shell().emit_to(*target, ctx.text("event"), payload)
                                      : ctx.shell().emit_all(ctx.text("event"), payload);
        if (!sent) return std::unexpected(sent.error().message);
        return JsonText{"null"};
      },
  };
}

// Sends each of `messages` through the page's channel, then answers how many
// went, as a streaming command does.
tamsu::app::CommandDef automation_echo_row() {
  using namespace tamsu::app;
  return CommandDef{
      .name = "automation_echo",
      .mode = CommandMode::Async,
      .args = {{"messages", ArgType::Json}, {"onToken", ArgType::Channel}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const tamsu::json::JsonValue::List* messages = ctx.json("messages").as_list();
        if (messages == nullptr) return std::unexpected(std::string("messages must be a list"));
        for (const tamsu::json::JsonValue& message : *messages) {
          if (auto sent = ctx.channel("onToken").send(to_json_text(message)); !sent) {
            return std::unexpected(sent.error().message);
          }
        }
        return JsonText{std::to_string(messages->size())};
      },
  };
}
#endif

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

}  // namespace

int main(int argc, char** argv) {
  // Speech and language work sizes its own thread use; the BLAS library
  // must not add a pool of its own to each call.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  tamsu::runtime::cap_openblas_threads(1);
  tamsu::runtime::ensure_normal_priority_runner();
  std::filesystem::path profile = tamsu::program::profile_dir();
  if (!profile.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    ::chmod(profile.c_str(), 0700);
  }
  const bool verbose = false;
  auto log_file = tamsu::log::init_logging(profile.empty() ? profile : profile / "logs", verbose);
  if (!log_file) {
    std::fprintf(stderr, "logging init failed: %s\n", log_file.error().text.c_str());
  } else {
    TAMSU_INFO(kTarget, "tamsu {} ({})", tamsu::common::program_version(),
               tamsu::common::build_commit());
    TAMSU_INFO(kTarget, "tamsu profile: {}", profile.string());
    TAMSU_INFO(kTarget, "logging: file={} level={} verbose={}", log_file->string(), "Off", verbose);
  }

  // Held until the process ends; the kernel lets go of it when we die.
  auto lock = tamsu::app::acquire_instance_lock(profile);
  if (!lock) {
    if (lock.error().kind == tamsu::app::InstanceLockError::Kind::Held) {
      TAMSU_WARN(
          kTarget, "another copy holds the profile (pid {})",
          lock.error().holder ? std::to_string(*lock.error().holder) : std::string("unknown"));
      std::fprintf(stderr, "%s\n", std::string(tamsu::app::kAlreadyRunningText).c_str());
      return 1;
    }
    TAMSU_WARN(kTarget, "single-instance: lockfile write failed for {}: {}",
               (profile / tamsu::app::kInstanceLockFile).string(), lock.error().text);
  }

  log_telemetry_banner();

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

  tamsu::shell::ShellOptions options;
#ifndef NDEBUG
  options.devtools = true;
#endif
#ifdef TAMSU_ENABLE_AUTOMATION
  // Only when a WebDriver session starts the program for a test.
  options.automation = env_is("TAMSU_WEBVIEW_AUTOMATION", "1");
#endif
  auto shell = tamsu::shell::GtkShell::create(std::move(*context), options);
  if (!shell) {
    std::fprintf(stderr, "cannot start the window shell: %s\n", shell.error().c_str());
    return kFatalExit;
  }

  // The recording's shared objects; the notifier goes before the shell.
  auto settings_notifier = tamsu::app::wire_recording(**shell, tamsu::app::app_state_new(profile),
                                                      tamsu::app::runtime_task_spawner(*runtime));
  std::vector<tamsu::app::CommandDef> table = tamsu::app::command_table();
  for (tamsu::app::CommandDef& row : tamsu::app::audio_command_rows())
    table.push_back(std::move(row));
#ifdef TAMSU_ENABLE_AUTOMATION
  if (options.automation) {
    table.push_back(automation_emit_row());
    table.push_back(automation_echo_row());
  }
#endif
  tamsu::app::Dispatcher dispatcher(tamsu::app::DispatcherConfig{
      shell->get(), tamsu::app::runtime_task_spawner(*runtime), std::move(table)});
  (*shell)->attach(dispatcher);
  // A press of the record hot-key starts a recording as a task of the runtime.
  auto hotkey_start = std::make_shared<tamsu::app::HotkeyStartServices>();
  hotkey_start->runtime = &*runtime;
  (*shell)->states().manage(hotkey_start);
  (*shell)->set_record_hotkey_handler(tamsu::app::hotkey_shortcut_handler(**shell));

  for (const tamsu::app::WindowConfig& window : (*shell)->context().config.windows) {
    if (!window.create) continue;
    if (auto built = (*shell)->create_window(window); !built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      return kFatalExit;
    }
  }
  // Pre-created hidden, so they appear at once when the core shows them.
  for (const tamsu::app::WindowConfig& window :
       {tamsu::app::mini_window_config(), tamsu::app::reminder_window_config()}) {
    if (auto built = (*shell)->create_window(window); !built)
      TAMSU_WARN(kTarget, "{}", built.error());
  }

  // An interrupt or termination ends the loop, so the core shuts down in
  // order rather than mid-write.
  auto quit = [](gpointer data) -> gboolean {
    static_cast<tamsu::shell::GtkShell*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, shell->get());
  g_unix_signal_add(SIGTERM, quit, shell->get());

  (*shell)->run();
  TAMSU_INFO(kTarget, "event loop ended");
  tamsu::app::stop_recording_at_exit(**shell);
  // Meter threads emit through the shell: they end before it goes.
  (void)tamsu::app::release_preview_meters();
  settings_notifier.reset();
  runtime->shutdown(std::chrono::seconds(2));
  return 0;
}
