/*
 * Reads and writes two JSON settings files: `settings.json`, and a file of this machine's own
 * whose values may first have to be derived from `settings.json`. The loaders always hand back
 * usable settings plus a status; the `_for_update` functions turn that status into a refusal when
 * a save could destroy what is on disk. Setters load, change and save under the machine lock and
 * tell the listener only after releasing it. Where both locks are held, the machine lock is taken
 * first and the profile lock second; the reverse order could deadlock.
 */
#include "tamsu/profile/settings_store.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "file_presence.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::profile {
namespace {

using records::MachineSettings;
using records::Settings;
using syncsafe::IoError;
using syncsafe::IoErrorKind;

constexpr std::string_view kTarget = "tamsu::app::settings";
constexpr std::string_view kOnboardingMarker = "onboarding_complete";

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

// Sets aside the unreadable file whose bytes were `read`
// (`syncsafe::keep_aside`), stamped with the wall clock's seconds.
std::expected<std::filesystem::path, IoError> keep_aside(const std::filesystem::path& path,
                                                         const common::Clock& clock,
                                                         const syncsafe::Bytes& read) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return syncsafe::keep_aside(path, seconds, read);
}

// The view points into `bytes` without copying, so it must not outlive them.
std::string_view as_text(const syncsafe::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file name of an older layout's Whisper model path, when that path is
// a regular file whose name is a speech model id of the catalogue.
std::optional<std::string> model_id_of_path(const AppState& state, const std::string& path_text) {
  std::error_code ec;
  std::filesystem::path path(path_text);
  // With the `ec` overload a missing or inaccessible path is a plain false, not an exception, so a
  // stale path only leaves the model unset.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string name = file_name_of(path);
  if (!common::is_valid_utf8(name) || !state.is_speech_model_id(name)) return std::nullopt;
  return name;
}

// An older layout's hop ladder: only when every element is a whole number
// from 0 up.
std::optional<std::vector<std::int64_t>> ladder_of(const json::JsonValue& value) {
  const json::JsonValue::List* items = value.as_list();
  if (items == nullptr) return std::nullopt;
  std::vector<std::int64_t> ladder;
  for (const json::JsonValue& item : *items) {
    // Only values parsed as unsigned integers count, and one bad element drops the whole ladder:
    // `[500, 1000]` is taken, `[1000, "x"]` gives nothing. An empty list gives an empty ladder,
    // which is not the same as none.
    std::optional<std::uint64_t> ms =
        item.kind() == json::JsonValue::Kind::U64 ? item.as_u64() : std::nullopt;
    // Checked before the cast, as a value above the signed maximum would come out negative.
    if (!ms || *ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    ladder.push_back(static_cast<std::int64_t>(*ms));
  }
  return ladder;
}

bool captions_off(const json::JsonValue* value) {
  if (value == nullptr) return false;
  const json::JsonValue* choice = value->find("choice");
  return choice != nullptr && choice->as_string() != nullptr && *choice->as_string() == "off";
}

// Members an older build left among the unknown ones; read, and left there.
void apply_legacy_migrations(const AppState& state, MachineSettings& settings) {
  const json::JsonValue::Object& kept = settings.other_members;
  // The old path and the old ladder only fill fields that are still unset, so a value in the
  // current layout wins.
  if (!settings.asr.active) {
    auto found = kept.find("whisper_model_path");
    if (found != kept.end() && found->second.as_string() != nullptr) {
      settings.asr.active = model_id_of_path(state, *found->second.as_string());
    }
  }
  if (!settings.asr.whisper.hop_ladder_ms) {
    auto found = kept.find("live_hop_ladder_ms");
    if (found != kept.end()) settings.asr.whisper.hop_ladder_ms = ladder_of(found->second);
  }
  auto captions = kept.find("live_captions");
  if (captions != kept.end() && captions_off(&captions->second))
    settings.show_live_captions = false;
}

// Builds the settings from the old top-level keys. Of these only the captions choice is looked up
// by machine name; the others are shared, so machines without an entry start from the same keys.
MachineSettings from_legacy_keys(const AppState& state, const Settings& profile) {
  const records::LegacyMachineKeys& legacy = profile.legacy;
  MachineSettings settings;
  settings.default_mic_source_id = legacy.default_mic_source_id;
  settings.aec_mode_override = legacy.aec_mode_override.value_or(records::AecOverride::Auto);
  settings.denoise_enabled = legacy.denoise_enabled;
  settings.debug_level = legacy.debug_level;
  settings.ui_zoom = legacy.ui_zoom;
  settings.mcp_enabled = legacy.mcp_enabled;
  settings.mcp_port = legacy.mcp_port;
  settings.mcp_allow_write = legacy.mcp_allow_write;
  if (legacy.whisper_model_path)
    settings.asr.active = model_id_of_path(state, *legacy.whisper_model_path);
  settings.asr.whisper.hop_ladder_ms = legacy.live_hop_ladder_ms;
  auto captions = profile.live_captions_by_machine.find(state.machine_name());
  if (captions != profile.live_captions_by_machine.end() && captions_off(&captions->second)) {
    settings.show_live_captions = false;
  }
  return settings;
}

// An entry under `machines` is taken whole; the top-level keys are consulted only without one and
// never merged into it. If `settings.json` can't be used, its load yields defaults and the
// machine's values derive from those.
MachineSettings derive_from_profile(const AppState& state) {
  SettingsLoad profile = load_settings_file(state.settings_path(), state.clock());
  auto entry = profile.settings.machines.find(state.machine_name());
  MachineSettings settings = entry != profile.settings.machines.end()
                                 ? entry->second
                                 : from_legacy_keys(state, profile.settings);
  apply_legacy_migrations(state, settings);
  return settings;
}

// The schema version a file names when it is a JSON object with a whole
// number there, whatever else it holds.
std::optional<std::uint64_t> stated_schema_version(std::string_view text) {
  // Parses the raw JSON apart from `records::deserialize_settings`, so a member of an unknown
  // shape can't hide the version. An object with `"schema_version": 6` gives 6 whatever its other
  // members are; `[]` gives nothing.
  auto value = json::parse_json(text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  const json::JsonValue* version = value->find("schema_version");
  return version != nullptr ? version->as_u64() : std::nullopt;
}

void refuse_newer(SettingsLoad& load, std::uint64_t version) {
  TAMSU_WARN(kTarget,
             "settings.json schema_version {} is newer than this build's {}; using defaults "
             "without touching "
             "the file",
             version, records::kSettingsSchemaVersion);
  load.status = SettingsFileStatus::Newer;
  // Clamped, not truncated: 4294967301 would wrap to 5 and be reported as a version this build
  // knows, while clamped it shows as 4294967295.
  load.file_version = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(version, std::numeric_limits<std::uint32_t>::max()));
}

IoError refusal(const std::filesystem::path& path, std::string message) {
  return IoError::with_message(IoErrorKind::InvalidData, std::move(message), path);
}

}  // namespace

// On failure the settings are defaults, and `status` tells whether those may be saved. Loading can
// change the disk, because a file that does not parse is set aside. A newer file stays untouched,
// and an older one is upgraded in memory only.
SettingsLoad load_settings_file(const std::filesystem::path& path, const common::Clock& clock) {
  SettingsLoad load;
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    if (bytes.error().kind() == IoErrorKind::NotFound) {
      load.status = SettingsFileStatus::Missing;
      return load;
    }
    TAMSU_WARN(kTarget, "settings.json could not be read ({}); using defaults",
               bytes.error().display());
    load.status = SettingsFileStatus::IoError;
    load.error = bytes.error();
    return load;
  }
  auto parsed = records::deserialize_settings(as_text(*bytes));
  if (!parsed) {
    // A newer build may store members in shapes this one cannot read: its
    // file is newer, not corrupt, and stays where it is.
    if (auto version = stated_schema_version(as_text(*bytes));
        version && *version > records::kSettingsSchemaVersion) {
      refuse_newer(load, *version);
      return load;
    }
    load.status = SettingsFileStatus::Corrupt;
    std::string reason = parsed.error().to_string();
    // The bytes just read go along so that a good file, saved by a writer in the meantime, is not
    // moved away in place of the bad one.
    auto kept = keep_aside(path, clock, *bytes);
    if (kept) {
      TAMSU_WARN(kTarget, "settings.json is unreadable ({}); using defaults (old file kept as {})",
                 reason, file_name_of(*kept));
      load.corrupt_backup = *kept;
    } else {
      TAMSU_WARN(kTarget, "settings.json is unreadable ({}); using defaults", reason);
      TAMSU_WARN(kTarget, "could not back up unreadable settings.json: {}", kept.error().display());
      load.error = kept.error();
    }
    return load;
  }
  const std::uint32_t version = parsed->schema_version;
  // The same refusal for a newer file that happens to parse. Its values are dropped, so callers
  // see defaults however much was readable.
  if (version > records::kSettingsSchemaVersion) {
    refuse_newer(load, version);
    return load;
  }
  if (version < records::kSettingsSchemaVersion) {
    TAMSU_INFO(kTarget,
               "settings.json schema_version {} -> {}: reconciled (new properties defaulted, {} "
               "unrecognised kept)",
               version, records::kSettingsSchemaVersion, parsed->unrecognised.size());
    // Raised in memory; the file keeps its old number until something saves these settings.
    parsed->schema_version = records::kSettingsSchemaVersion;
  }
  load.settings = std::move(*parsed);
  return load;
}

std::expected<records::Settings, syncsafe::IoError> settings_for_update(
    const SettingsLoad& load, const std::filesystem::path& path) {
  // Settings come back only where writing them loses nothing. `Missing` is such a case: the first
  // save creates the file.
  switch (load.status) {
    case SettingsFileStatus::Ok:
    case SettingsFileStatus::Missing:
      return load.settings;
    case SettingsFileStatus::Corrupt:
      // Kept aside: a fresh file takes its place. Still there: the user's
      // only copy, not to be replaced by defaults.
      if (load.corrupt_backup) return load.settings;
      return std::unexpected(refusal(path,
                                     "settings.json is unreadable and could not be kept aside; not "
                                     "overwriting it"));
    case SettingsFileStatus::Newer:
      return std::unexpected(
          refusal(path, fmt::format("settings.json schema_version {} is newer than this "
                                    "build's {}; not overwriting it",
                                    load.file_version, records::kSettingsSchemaVersion)));
    case SettingsFileStatus::IoError:
      // Keeps the kind of the failed read, so callers can tell it from the `InvalidData` of the
      // refusals above.
      return std::unexpected(
          IoError::with_message(load.error ? load.error->kind() : IoErrorKind::Other,
                                fmt::format("read settings.json: {}",
                                            load.error ? load.error->display() : "unknown error"),
                                path));
  }
  // Reached only when `status` holds a value that no case names.
  return load.settings;
}

// Like `load_settings_file`, but the fallback is derived from the profile instead of being plain
// defaults. It takes no lock, although it may move a corrupt file, so the setters call it with the
// machine lock held.
MachineSettingsLoad load_machine_settings_file(const AppState& state) {
  MachineSettingsLoad load;
  const std::filesystem::path path = state.machine_settings_path();
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    load.status = bytes.error().kind() == IoErrorKind::NotFound ? MachineFileStatus::Missing
                                                                : MachineFileStatus::IoError;
    if (load.status == MachineFileStatus::IoError) {
      TAMSU_WARN(kTarget, "{} could not be read ({}); using defaults", file_name_of(path),
                 bytes.error().display());
      load.error = bytes.error();
    }
    // Derived after an I/O error too, so there are values to run on; `machine_settings_for_update`
    // keeps them from being written over the unread file.
    load.settings = derive_from_profile(state);
    return load;
  }
  auto parsed = records::decode_machine_settings(as_text(*bytes));
  if (!parsed) {
    load.status = MachineFileStatus::Corrupt;
    std::string reason = parsed.error().to_string();
    auto kept = keep_aside(path, state.clock(), *bytes);
    if (kept) {
      TAMSU_WARN(kTarget, "{} is unreadable ({}); using defaults (old file kept as {})",
                 file_name_of(path), reason, file_name_of(*kept));
      load.corrupt_backup = *kept;
    } else {
      TAMSU_WARN(kTarget, "{} is unreadable ({}); using defaults", file_name_of(path), reason);
      TAMSU_WARN(kTarget, "could not back up unreadable {}: {}", file_name_of(path),
                 kept.error().display());
      load.error = kept.error();
    }
    load.settings = derive_from_profile(state);
    return load;
  }
  load.settings = std::move(*parsed);
  apply_legacy_migrations(state, load.settings);
  return load;
}

// `machine_lock` is only passed as proof that the caller holds the machine lock across its load,
// change and save. The caller must not hold the profile lock, which is taken here.
std::expected<void, syncsafe::IoError> save_machine_settings_file(
    AppState& state, const std::unique_lock<std::mutex>& machine_lock,
    const records::MachineSettings& settings) {
  assert(machine_lock.owns_lock());
  (void)machine_lock;
  // Serialised before anything is written, so settings that can't be encoded leave both files as
  // they were.
  auto bytes = records::serialize_machine_settings(settings);
  if (!bytes) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::InvalidData, bytes.error().to_string(), state.machine_settings_path()));
  }
  // Made once every reader finds it, though the folder's flush failed: the
  // save is announced and its move out of `settings.json` below still runs.
  if (auto written = syncsafe::write_atomic_synced_or_in_place(state.machine_settings_path(),
                                                               syncsafe::as_bytes(*bytes));
      !written) {
    return written;
  }
  // `settings.json` is rewritten here too; without the profile lock this
  // would race a profile-settings command and undo its change.
  auto profile_lock = state.lock_profile_settings();
  // The machine file is in place before the old copy leaves `settings.json`. A stop between the
  // two steps leaves both, and the loader then uses the machine file; the other order could lose
  // the settings.
  SettingsLoad profile = load_settings_file(state.settings_path(), state.clock());
  // The machine's settings are saved by now, so a profile that is missing, newer or unreadable is
  // left alone and the save still counts as done.
  if (profile.status != SettingsFileStatus::Ok) return {};
  // Added, not joined with `||`, so the second erase runs even when the first removed something. A
  // sum of 0 spares a rewrite of `settings.json`.
  const std::size_t removed = profile.settings.machines.erase(state.machine_name()) +
                              profile.settings.live_captions_by_machine.erase(state.machine_name());
  if (removed == 0) return {};
  return records::serialize_settings_file(profile.settings, state.settings_path());
}

// Loads the file itself, so the machine lock must be held from before this call until the save; a
// change made in between would be lost.
std::expected<records::MachineSettings, syncsafe::IoError> machine_settings_for_update(
    const AppState& state) {
  MachineSettingsLoad load = load_machine_settings_file(state);
  const std::filesystem::path path = state.machine_settings_path();
  if (load.status == MachineFileStatus::IoError) {
    const IoErrorKind kind = load.error ? load.error->kind() : IoErrorKind::Other;
    std::string reason = load.error ? load.error->display() : "unknown error";
    return std::unexpected(
        IoError::with_message(kind, fmt::format("read {}: {}", file_name_of(path), reason), path));
  }
  if (load.status == MachineFileStatus::Corrupt && !load.corrupt_backup) {
    return std::unexpected(refusal(
        path, fmt::format("{} is unreadable and could not be kept aside; not overwriting it",
                          file_name_of(path))));
  }
  // A missing file and a corrupt one that was kept aside both arrive here with derived settings,
  // so the next save moves this machine's values into a file of their own.
  return std::move(load.settings);
}

// Gives the machine its own file while its values exist only as old top-level keys in
// `settings.json`. Once a machine file exists, a call changes nothing.
std::expected<void, syncsafe::IoError> keep_legacy_machine_settings(AppState& state) {
  auto lock = state.lock_machine_settings();
  if (has_metadata(state.machine_settings_path())) return {};
  SettingsLoad profile;
  {
    // Held for the load only: `save_machine_settings_file` takes this lock again below and would
    // block on it.
    auto profile_lock = state.lock_profile_settings();
    profile = load_settings_file(state.settings_path(), state.clock());
  }
  // An entry of its own in `machines` is written back by every save.
  if (profile.status != SettingsFileStatus::Ok ||
      profile.settings.legacy == records::LegacyMachineKeys{} ||
      profile.settings.machines.contains(state.machine_name())) {
    return {};
  }
  MachineSettingsLoad machine = load_machine_settings_file(state);
  // Asked again because a file may have appeared since the check above; only a missing one is
  // created.
  if (machine.status != MachineFileStatus::Missing) return {};
  return save_machine_settings_file(state, lock, machine.settings);
}

records::MachineSettings current_machine_settings(AppState& state) {
  // Locked although this only reads: the load may set a corrupt file aside, which must not happen
  // in the middle of another caller's change.
  auto lock = state.lock_machine_settings();
  return load_machine_settings_file(state).settings;
}

std::expected<void, syncsafe::IoError> set_machine_ai_provider(
    AppState& state, std::optional<records::ProviderKind> provider) {
  {
    auto lock = state.lock_machine_settings();
    auto settings = machine_settings_for_update(state);
    if (!settings) return std::unexpected(settings.error());
    // `ai_provider` is an optional within an optional. `emplace` sets the outer one even when
    // `provider` is empty, which stores a deliberate "none" instead of a fall back to the profile.
    settings->ai_provider.emplace(provider);
    settings->other_members.erase("ai_provider");
    if (auto saved = save_machine_settings_file(state, lock, *settings); !saved) return saved;
  }
  // Outside the block, so the machine lock is free when the listener runs; one that reads the
  // settings back would otherwise block on it.
  state.notify_settings_changed(true);
  return {};
}

std::expected<void, syncsafe::IoError> set_active_speech_model(AppState& state,
                                                               std::string_view model_id) {
  {
    auto lock = state.lock_machine_settings();
    auto settings = machine_settings_for_update(state);
    if (!settings) return std::unexpected(settings.error());
    settings->asr.active = std::string(model_id);
    if (auto saved = save_machine_settings_file(state, lock, *settings); !saved) return saved;
  }
  state.notify_settings_changed(true);
  return {};
}

std::expected<records::MachineSettings, syncsafe::IoError> clear_active_speech_model(
    AppState& state) {
  // Declared outside the block so the saved settings outlive the lock. The caller gets exactly
  // what was written, not a later load that may hold another change.
  records::MachineSettings saved;
  {
    auto lock = state.lock_machine_settings();
    auto settings = machine_settings_for_update(state);
    if (!settings) return std::unexpected(settings.error());
    settings->asr.active.reset();
    if (auto written = save_machine_settings_file(state, lock, *settings); !written) {
      return std::unexpected(written.error());
    }
    saved = std::move(*settings);
  }
  state.notify_settings_changed(true);
  return saved;
}

std::optional<records::ProviderKind> machine_or_profile_setting(AppState& state,
                                                                const records::Settings* loaded) {
  records::MachineSettings machine = current_machine_settings(state);
  // A stored choice decides even when it is empty: outer set and inner empty returns no provider
  // without a look at the profile.
  if (machine.ai_provider) return *machine.ai_provider;
  if (loaded != nullptr) return loaded->default_summary_provider;
  return load_settings_file(state.settings_path(), state.clock()).settings.default_summary_provider;
}

// Drops the load's status, so defaults and stored settings look alike; code that means to save
// needs `load_settings_file` with `settings_for_update`.
records::Settings read_settings(AppState& state) {
  auto lock = state.lock_profile_settings();
  return load_settings_file(state.settings_path(), state.clock()).settings;
}

bool onboarding_complete_exists(const UserEnvironment& env) {
  auto config = app_config_dir(env);
  // Only the marker's presence counts, not its content. Without a config folder the answer is
  // false.
  return config && has_metadata(*config / std::string(kOnboardingMarker));
}

std::expected<void, syncsafe::IoError> write_onboarding_complete(const UserEnvironment& env) {
  auto config = app_config_dir(env);
  if (!config) return std::unexpected(config.error());
  std::filesystem::path marker = *config / std::string(kOnboardingMarker);
  if (has_metadata(marker)) return {};
  return syncsafe::write_atomic_synced(marker, syncsafe::as_bytes("1"));
}

}  // namespace tamsu::profile
