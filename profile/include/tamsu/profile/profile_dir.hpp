// Where the profile lives. Everything the user keeps (sessions, settings,
// keys, models, logs) is in one profile folder, found once at start-up from
// `TAMSU_PROFILE_DIR`, else from `bootstrap.json` in the per-user
// configuration folder, else the per-user data folder. Also this machine's
// name, which keys the files that belong to one machine of a shared profile.
//
// Nothing here reads the process environment on its own: callers pass a
// `UserEnvironment` (start-up takes `UserEnvironment::from_process()`), so
// tests choose every folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::profile {

struct UserEnvironment {
  std::optional<std::string> tamsu_profile_dir;  // TAMSU_PROFILE_DIR
  std::optional<std::string> xdg_config_home;    // XDG_CONFIG_HOME
  std::optional<std::string> xdg_data_home;      // XDG_DATA_HOME
  std::optional<std::string> home;               // HOME
  // The home folder of the user database, for when HOME is unset.
  std::optional<std::string> account_home;

  static UserEnvironment from_process();
};

// "~" alone becomes HOME, "~/rest" HOME joined with the rest; any other
// text, and every text while HOME is unset, comes back as it is.
std::filesystem::path expand_tilde(std::string_view text, const UserEnvironment& env);

// The folder `tamsu` in XDG_CONFIG_HOME (when absolute), else in
// ~/.config; created with its parents on every call. It holds
// `bootstrap.json` and the onboarding marker, never a profile.
[[nodiscard]] std::expected<std::filesystem::path, syncsafe::IoError> app_config_dir(
    const UserEnvironment& env);
// The same folder, found without creating anything; fails only without a
// home folder ("could not determine config directory").
[[nodiscard]] std::expected<std::filesystem::path, syncsafe::IoError> app_config_dir_path(
    const UserEnvironment& env);
// The folder `tamsu` in XDG_DATA_HOME (when absolute), else in
// ~/.local/share; created together with its `sessions` folder. Never the
// temporary folder: without a home folder this fails.
[[nodiscard]] std::expected<std::filesystem::path, syncsafe::IoError> platform_default_profile_dir(
    const UserEnvironment& env);

// The same folder, found without creating anything.
[[nodiscard]] std::expected<std::filesystem::path, syncsafe::IoError> platform_default_profile_path(
    const UserEnvironment& env);

// The `profile_dir` recorded in `bootstrap.json`, or nothing when there is no
// such file (reading creates no folder). A file that does not read fails with the reader's message.
[[nodiscard]] std::expected<std::optional<std::string>, syncsafe::IoError> read_bootstrap(
    const UserEnvironment& env);
// Replaces `bootstrap.json` atomically (version 1).
[[nodiscard]] std::expected<void, syncsafe::IoError> write_bootstrap(const UserEnvironment& env,
                                                                     std::string_view profile_dir);

// Steps 1 and 2 of the start-up resolution: the folder named by a set,
// non-empty TAMSU_PROFILE_DIR, else by `bootstrap.json`, tilde-expanded and
// with its `sessions` folder created; nothing when neither names one. The
// error says which source failed and why.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> profile_dir_from_env(
    const UserEnvironment& env);

enum class ProfileSource { Environment, Bootstrap, PlatformDefault };

struct ProfileResolution {
  std::filesystem::path dir;
  ProfileSource source = ProfileSource::PlatformDefault;
  // Set when the chosen folder failed and the platform default stands in:
  // the failure, for the start-up log and the bootstrap status. A profile
  // reached this way must not get a new vault: the user's real profile (and
  // its keys) is elsewhere.
  std::optional<std::string> fallback_error;
};

// The whole start-up resolution, run once before logging. Fails only when
// the platform default cannot be had either ("resolve platform default:
// {}").
[[nodiscard]] std::expected<ProfileResolution, std::string> resolve_profile_dir(
    const UserEnvironment& env);

// Logs a fallback as an error; start-up calls it once logging is installed.
void report_profile_resolution(const ProfileResolution& resolution);

// This machine's host name when it can be read, is not empty and is UTF-8.
std::optional<std::string> host_name();
// The host name, or "unknown-machine"; keys the legacy per-machine entries
// of `settings.json` and is what the interface shows.
std::string machine_name(const std::optional<std::string>& host);
// The host name made safe for file names: ASCII letters, digits and "-"
// stay, every other character (a multi-byte one too) becomes one "_";
// "unknown-machine" without a usable host name.
std::string machine_name_slug(const std::optional<std::string>& host);

}  // namespace tamsu::profile
