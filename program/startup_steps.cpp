/*
 * Turns environment variables, stored profile state and the installed folder layout into the
 * settings a start runs with. The environment steps work through the passed-in
 * `EnvironmentVariables`, so a value written by one step is what a later `get` on the same object
 * sees. A failed write goes back to the caller as an error string, except in the model folder
 * export, which logs it and carries on. The profile steps need a known profile folder, and
 * `register_profile_roots` hands its paths to process-wide state that other subsystems read.
 */
#include "startup_steps.hpp"

#include <array>
#include <system_error>

#include "tamsu/common/build_info.hpp"
#include "tamsu/desktop/power_supply.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/models/catalogue.hpp"
#include "tamsu/models/live_engines.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/providers-local/whisper_engines.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::program {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

// One row of the export table: a folder relative to the resource folder, and the variable that
// receives its full path. The order of rows is the order of the exported list.
struct ModelFolder {
  const char* folder;
  const char* variable;
};
constexpr std::array<ModelFolder, 5> kModelFolders = {{
    {"models/voiceprints", "TAMSU_VOICEPRINT_DIR"},
    {"models/whisper", "TAMSU_WHISPER_MODEL_DIR"},
    {"models/nemotron", "TAMSU_NEMOTRON_MODEL_DIR"},
    {"models/embeddings", "TAMSU_EMBED_DIR"},
    {"models/nemotron3-diar", "TAMSU_NEMOTRON3_DIAR_DIR"},
}};

// The `error_code` overload makes a missing or unreadable path answer false instead of throwing,
// so a lookup cannot end the start-up.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

bool environment_flag_on(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  // The length test comes first, so the loop can index four characters without a bounds check, and
  // "truee" is turned down before any comparison.
  if (value->size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    // Folds ASCII capitals only, independent of the locale: "TRUE" becomes "true" one character at
    // a time.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::expected<void, std::string> apply_display_backend(app::EnvironmentVariables& env) {
  if (env.get("GDK_BACKEND")) return {};
  // Compares against a filled optional, so an unset variable is simply unequal. This is stricter
  // than `environment_flag_on`: "true" does not force X11 here.
  if (env.get("TAMSU_FORCE_X11") != std::optional<std::string>("1")) return {};
  return env.set("GDK_BACKEND", "x11");
}

std::string webkit_compositor_report(const app::EnvironmentVariables& env) {
  // Compositing is tested before dmabuf, so with both switches on the report names compositing.
  if (environment_flag_on(env.get("WEBKIT_DISABLE_COMPOSITING_MODE")))
    return "software (compositing disabled)";
  if (environment_flag_on(env.get("WEBKIT_DISABLE_DMABUF_RENDERER")))
    return "software (dmabuf disabled, GBM fallback off)";
  return "hardware (dmabuf/GBM, WebKit-default)";
}

std::expected<void, std::string> cap_blas_environment(app::EnvironmentVariables& env) {
  // Overwrites whatever was set. If this write fails, `OMP_NUM_THREADS` is left untouched.
  if (auto set = env.set("OPENBLAS_NUM_THREADS", "1"); !set) return set;
  return env.set("OMP_NUM_THREADS", "1");
}

std::expected<RunVerbosity, std::string> apply_debug_level(records::DebugLevel level,
                                                           app::EnvironmentVariables& env) {
  if (level == records::DebugLevel::Full) {
    if (auto set = env.set("TAMSU_LIVE_TRACE", "1"); !set) return std::unexpected(set.error());
  }
  return RunVerbosity{level, level != records::DebugLevel::Off};
}

std::string_view debug_level_name(records::DebugLevel level) {
  switch (level) {
    case records::DebugLevel::Basic:
      return "Basic";
    case records::DebugLevel::Full:
      return "Full";
    // Off shares the final return with any value outside the enumeration, so the function always
    // yields a name.
    case records::DebugLevel::Off:
      break;
  }
  return "Off";
}

std::optional<std::filesystem::path> resource_dir_of(const std::filesystem::path& program) {
  // For `/usr/bin/tamsu` this is `/usr/bin/../share/tamsu`, returned below as `/usr/share/tamsu`
  // once it is known to be a folder.
  std::filesystem::path dir = program.parent_path() / ".." / "share" / "tamsu";
  if (!is_folder(dir)) return std::nullopt;
  return dir.lexically_normal();
}

std::vector<std::pair<std::string, std::string>> export_model_folders(
    const std::filesystem::path& resource_dir, app::EnvironmentVariables& env) {
  std::vector<std::pair<std::string, std::string>> exported;
  for (const ModelFolder& row : kModelFolders) {
    const std::filesystem::path folder = resource_dir / row.folder;
    if (!is_folder(folder) || env.get(row.variable)) continue;
    // A variable that cannot be set costs only its own row: it is logged, left out of the result,
    // and the next row is still tried.
    if (auto set = env.set(row.variable, folder.string()); !set) {
      TAMSU_WARN(kTarget, "{}", set.error());
      continue;
    }
    TAMSU_INFO(kTarget, "{}: {}", row.variable, folder.string());
    exported.emplace_back(row.variable, folder.string());
  }
  return exported;
}

std::expected<void, std::string> backfill_onboarding_marker(const profile::UserEnvironment& user,
                                                            const std::filesystem::path& profile) {
  // An existing marker ends the work here, which makes the step harmless to repeat on every start.
  if (profile::onboarding_complete_exists(user)) return {};
  auto bootstrap = profile::read_bootstrap(user);
  // A failed read and an absent record are treated alike: neither is an error, and no marker is
  // written.
  if (!bootstrap || !*bootstrap) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(profile / "keys.vault.json", ec)) return {};
  if (auto written = profile::write_onboarding_complete(user); !written) {
    return std::unexpected("onboarding: backfill marker failed: " + written.error().display());
  }
  return {};
}

records::DebugLevel machine_debug_level(const profile::AppState& state) {
  return profile::load_machine_settings_file(state).settings.debug_level;
}

void register_profile_roots(const profile::AppState& state) {
  syncsafe::register_session_root(state.profile_dir() / "sessions");
  sealfile::sealing_state().set_sealing_profile(
      state.profile_dir(), vault::content_active_marker_name(state.machine_slug()));
}

void log_telemetry_banner() {
  // Stays "none" both when no Whisper engines are linked and when the back end fails to load; only
  // the second case logs a warning.
  std::string backend = "none";
  if (const providers_local::WhisperEngines* whisper = providers_local::linked_whisper_engines()) {
    if (auto loaded = whisper->backend()) {
      backend = *loaded;
    } else {
      TAMSU_WARN(kTarget, "{}", loaded.error());
    }
  }
  const std::size_t cores = runtime::available_processors();
  TAMSU_INFO(kTarget, "=== tamsu telemetry ===");
  TAMSU_INFO(kTarget, "platform: os={} arch={} cores={} form_factor={} whisper_backend={}", "linux",
             "x86_64", cores, desktop::has_battery() ? "laptop" : "desktop", backend);
  TAMSU_INFO(kTarget, "version: {} sha: {}", common::program_version(), common::build_commit());
  TAMSU_INFO(kTarget,
             "asr caps: models::live_whisper_threads={} finalize_cpu_budget={} "
             "finalize_whisper_threads<=8",
             models::live_whisper_threads(0, static_cast<std::uint32_t>(cores)),
             runtime::finalize_thread_count());
}

bool is_catalogue_speech_model(std::string_view file_name) {
  return models::find_registry_entry(models::compiled_catalogue(), file_name) != nullptr;
}

}  // namespace tamsu::program
