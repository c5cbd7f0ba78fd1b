/*
 * Decides which folder holds the profile and derives this machine's name from its host name.
 * `resolve_profile_dir` tries the environment variable, then the folder recorded in
 * `bootstrap.json`, then the platform default, and creates the folder it settles on. A choice that
 * was made but failed is not hidden: its error travels in the resolution for
 * `report_profile_resolution` to log. The environment is read once into a `UserEnvironment`, and
 * the path functions work from that value alone.
 */
#include "tamsu/profile/profile_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "file_presence.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/settings.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::profile {
namespace {

constexpr std::string_view kTarget = "tamsu::app::profile";
constexpr std::string_view kAppFolder = "tamsu";
constexpr std::string_view kBootstrapFile = "bootstrap.json";
constexpr std::string_view kUnknownMachine = "unknown-machine";

// Set, not empty and UTF-8: a variable or host name that can be used.
bool usable_text(const std::optional<std::string>& text) {
  return text && !text->empty() && common::is_valid_utf8(*text);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home_dir() {
  // `sysconf` answers -1 when it has no fixed limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an account entry is not an error for `getpwuid_r`: it returns 0 and leaves
  // `found` null, so both must be checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // The string must be copied here, as `pw_dir` points into `buffer`, which ends with this
  // function.
  return std::string(found->pw_dir);
}

// HOME wins over the account's home folder, and an empty value counts as unset for both.
std::optional<std::filesystem::path> home_dir(const UserEnvironment& env) {
  if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
  if (env.account_home && !env.account_home->empty())
    return std::filesystem::path(*env.account_home);
  return std::nullopt;
}

// The XDG folder when the variable holds an absolute path, else the home
// folder's fallback.
std::optional<std::filesystem::path> xdg_dir(const std::optional<std::string>& variable,
                                             const UserEnvironment& env,
                                             std::string_view fallback) {
  // A relative value is ignored, as it would name a different folder for each working directory.
  // With XDG_DATA_HOME set to "data" and HOME to "/home/u", the default becomes
  // "/home/u/.local/share/tamsu".
  if (variable && !variable->empty() && std::filesystem::path(*variable).is_absolute()) {
    return std::filesystem::path(*variable);
  }
  std::optional<std::filesystem::path> home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(std::string(fallback));
}

// Creates the folder's `sessions` folder, and with it the folder.
std::expected<void, syncsafe::IoError> create_profile_folders(const std::filesystem::path& dir) {
  return syncsafe::create_dir_all_retrying(dir / "sessions");
}

}  // namespace

UserEnvironment UserEnvironment::from_process() {
  UserEnvironment env;
  env.tamsu_profile_dir = env_value("TAMSU_PROFILE_DIR");
  env.xdg_config_home = env_value("XDG_CONFIG_HOME");
  env.xdg_data_home = env_value("XDG_DATA_HOME");
  env.home = env_value("HOME");
  // The account database is asked only when HOME gives nothing usable, so `account_home` is
  // otherwise empty.
  if (!env.home || env.home->empty()) env.account_home = account_home_dir();
  return env;
}

// Only a lone "~" and a leading "~/" are expanded: with HOME "/home/u", "~/notes" becomes
// "/home/u/notes", while "~bob/notes" stays as written. The account's home folder is not
// consulted, so without HOME the text is returned unchanged.
std::filesystem::path expand_tilde(std::string_view text, const UserEnvironment& env) {
  if (!env.home) return std::filesystem::path(std::string(text));
  if (text == "~") return std::filesystem::path(*env.home);
  if (text.starts_with("~/")) return std::filesystem::path(*env.home) / std::string(text.substr(2));
  return std::filesystem::path(std::string(text));
}

// Works out the path without touching the disk, which lets `read_bootstrap` look for its file
// without creating the folder.
std::expected<std::filesystem::path, syncsafe::IoError> app_config_dir_path(
    const UserEnvironment& env) {
  std::optional<std::filesystem::path> base = xdg_dir(env.xdg_config_home, env, ".config");
  if (!base) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::NotFound,
                                                           "could not determine config directory"));
  }
  return *base / std::string(kAppFolder);
}

// The creating form, used by `write_bootstrap`, which needs the folder to exist before it writes.
std::expected<std::filesystem::path, syncsafe::IoError> app_config_dir(const UserEnvironment& env) {
  auto found = app_config_dir_path(env);
  if (!found) return std::unexpected(found.error());
  std::filesystem::path dir = *found;
  if (auto made = syncsafe::create_dir_all_retrying(dir); !made)
    return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, syncsafe::IoError> platform_default_profile_path(
    const UserEnvironment& env) {
  std::optional<std::filesystem::path> base = xdg_dir(env.xdg_data_home, env, ".local/share");
  if (!base) {
    return std::unexpected(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::NotFound, "could not determine platform-default profile directory"));
  }
  return *base / std::string(kAppFolder);
}

std::expected<std::filesystem::path, syncsafe::IoError> platform_default_profile_dir(
    const UserEnvironment& env) {
  auto found = platform_default_profile_path(env);
  if (!found) return std::unexpected(found.error());
  std::filesystem::path dir = *found;
  if (auto made = create_profile_folders(dir); !made) return std::unexpected(made.error());
  return dir;
}

// Three outcomes: an empty optional when no file exists, the recorded text as written (a "~" not
// yet expanded), or an error when the file cannot be read or parsed. Callers must keep the first
// and the last apart, since only the last is a failure to report.
std::expected<std::optional<std::string>, syncsafe::IoError> read_bootstrap(
    const UserEnvironment& env) {
  auto config = app_config_dir_path(env);
  if (!config) return std::unexpected(config.error());
  std::filesystem::path file = *config / std::string(kBootstrapFile);
  // A dangling link counts as present, so it goes on to the read instead of passing for a choice
  // never made.
  if (!has_metadata(file)) return std::optional<std::string>();
  auto bytes = syncsafe::read_retrying(file);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto bootstrap = records::deserialize_bootstrap(text);
  if (!bootstrap) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bootstrap.error().to_string(), file));
  }
  return std::optional<std::string>(std::move(bootstrap->profile_dir));
}

std::expected<void, syncsafe::IoError> write_bootstrap(const UserEnvironment& env,
                                                       std::string_view profile_dir) {
  auto config = app_config_dir(env);
  if (!config) return std::unexpected(config.error());
  std::filesystem::path file = *config / std::string(kBootstrapFile);
  auto bytes = records::serialize_bootstrap(records::Bootstrap{1, std::string(profile_dir)});
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), file));
  }
  // Once in place it names the folder the next start opens, though the
  // folder's flush after it failed: the choice, or the move, is made.
  return syncsafe::write_atomic_synced_or_in_place(file, syncsafe::as_bytes(*bytes));
}

// An empty optional means that the user chose no folder; an error means that a folder was chosen
// but cannot be used. A usable variable is final: if its folder cannot be created,
// `bootstrap.json` is not tried instead. An unset, empty or non-UTF-8 variable is passed over.
std::expected<std::optional<std::filesystem::path>, std::string> profile_dir_from_env(
    const UserEnvironment& env) {
  if (const std::optional<std::string>& variable = env.tamsu_profile_dir; usable_text(variable)) {
    std::filesystem::path dir = expand_tilde(*variable, env);
    if (auto made = create_profile_folders(dir); !made) {
      return std::unexpected(
          fmt::format("TAMSU_PROFILE_DIR {}: {}", dir.string(), made.error().display()));
    }
    return std::optional<std::filesystem::path>(dir);
  }
  auto recorded = read_bootstrap(env);
  if (!recorded)
    return std::unexpected(fmt::format("bootstrap.json: {}", recorded.error().display()));
  if (!*recorded) return std::optional<std::filesystem::path>();
  std::filesystem::path dir = expand_tilde(**recorded, env);
  if (auto made = create_profile_folders(dir); !made) {
    return std::unexpected(
        fmt::format("bootstrap.json names {}: {}", dir.string(), made.error().display()));
  }
  return std::optional<std::filesystem::path>(dir);
}

std::expected<ProfileResolution, std::string> resolve_profile_dir(const UserEnvironment& env) {
  ProfileResolution resolution;
  auto chosen = profile_dir_from_env(env);
  // The first test rules out a failed choice, the second the absence of one; both of those go on
  // to the default folder.
  if (chosen && *chosen) {
    resolution.dir = **chosen;
    // This repeats the condition by which `profile_dir_from_env` picked the variable. The two must
    // stay the same, or the source reported would not be the one used.
    resolution.source =
        usable_text(env.tamsu_profile_dir) ? ProfileSource::Environment : ProfileSource::Bootstrap;
    return resolution;
  }
  // The folder the user chose failed: going on in the default folder keeps
  // the program usable, but the user must hear of it, so the failure is
  // carried along rather than dropped.
  if (!chosen) resolution.fallback_error = chosen.error();
  // Nothing is left to fall back on after this, so a failure here ends the resolution with an
  // error.
  auto fallback = platform_default_profile_dir(env);
  if (!fallback)
    return std::unexpected(fmt::format("resolve platform default: {}", fallback.error().display()));
  resolution.dir = *fallback;
  resolution.source = ProfileSource::PlatformDefault;
  return resolution;
}

void report_profile_resolution(const ProfileResolution& resolution) {
  if (!resolution.fallback_error) return;
  TAMSU_ERROR(
      kTarget,
      "profile: the chosen profile folder is unusable ({}); using the default folder instead",
      *resolution.fallback_error);
}

std::optional<std::string> host_name() {
  std::optional<std::string> host = log::read_host_name();
  if (!usable_text(host)) return std::nullopt;
  return host;
}

// The name for display keeps the host name as it is; only the slug is reduced to plain characters.
std::string machine_name(const std::optional<std::string>& host) {
  if (!usable_text(host)) return std::string(kUnknownMachine);
  return *host;
}

// The slug becomes part of file names such as "settings.{slug}.json", so a change to this mapping
// would make a machine look for its files under another name. "Zoë.local" gives "Zo__local": one
// '_' for "ë" and one for the dot.
std::string machine_name_slug(const std::optional<std::string>& host) {
  if (!usable_text(host)) return std::string(kUnknownMachine);
  std::string slug;
  const std::string_view text = *host;
  // The loop moves by whole characters, not bytes; the check above has already established that
  // the text is valid UTF-8.
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    at += step.length;
    // A character outside ASCII becomes one '_', whatever its length.
    const char32_t c = step.code_point;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The cast loses nothing, as `keep` is true only for ASCII characters.
    slug.push_back(keep ? static_cast<char>(c) : '_');
  }
  return slug;
}

}  // namespace tamsu::profile
