// The start-up rules that read or change the process environment, and the
// set-up steps the program itself owns, each over an injected environment
// so that they are tested on tables and never on the test's own process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/app/subsystem.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/machine_settings.hpp"

namespace tamsu::program {

// A variable counts as on when it is exactly "1" or spells "true" in any
// case.
bool environment_flag_on(const std::optional<std::string>& value);

// GDK_BACKEND becomes "x11" only when it is unset and TAMSU_FORCE_X11 is
// exactly "1"; a set value (even empty) is the user's.
[[nodiscard]] std::expected<void, std::string> apply_display_backend(
    app::EnvironmentVariables& env);

// What the web views will composite with, from the two WebKit switches
// (only read): the text of "[startup] webkit compositor: {}".
std::string webkit_compositor_report(const app::EnvironmentVariables& env);

// One BLAS and OpenMP thread per call: speech and language work size their
// own thread use.
[[nodiscard]] std::expected<void, std::string> cap_blas_environment(app::EnvironmentVariables& env);

struct RunVerbosity {
  records::DebugLevel level = records::DebugLevel::Off;
  // Verbose logging and the performance sampler.
  bool verbose = false;
};

// Any level but off makes the run verbose; only full turns the live trace
// on (TAMSU_LIVE_TRACE "1"). Off leaves a trace switch set by the user.
[[nodiscard]] std::expected<RunVerbosity, std::string> apply_debug_level(
    records::DebugLevel level, app::EnvironmentVariables& env);

// "Off", "Basic", "Full", as the logging line writes the level.
std::string_view debug_level_name(records::DebugLevel level);

// `{program folder}/../share/tamsu` of an installed program; none when it
// is not a folder (a build tree).
std::optional<std::filesystem::path> resource_dir_of(const std::filesystem::path& program);

// The model folders of the resource folder, each exported to its variable
// when it is a folder and the variable is unset (a value the user set
// wins). Gives the variables set, with their paths, in table order.
std::vector<std::pair<std::string, std::string>> export_model_folders(
    const std::filesystem::path& resource_dir, app::EnvironmentVariables& env);

// A profile that has a vault and a bootstrap record from before the
// onboarding marker existed gets the marker, so its owner is not sent
// through the first run again. Nothing without `bootstrap.json`.
[[nodiscard]] std::expected<void, std::string> backfill_onboarding_marker(
    const profile::UserEnvironment& user, const std::filesystem::path& profile);

// This machine's `debug_level`, read through the settings store (an
// unreadable file gives the default, off).
records::DebugLevel machine_debug_level(const profile::AppState& state);

// The process-wide values other subsystems read, set once the profile is
// known: the profile's `sessions` folder as the root of session folders,
// and the sealing state's profile with this machine's active content-key
// marker name.
void register_profile_roots(const profile::AppState& state);

// The machine and the speech engines' budgets, once per start. The Whisper
// back end is chosen for this processor here, once.
void log_telemetry_banner();

// Whether a file name is a speech model of the compiled model catalogue:
// what the profile state carries an older layout's Whisper model path over
// by.
bool is_catalogue_speech_model(std::string_view file_name);

}  // namespace tamsu::program
