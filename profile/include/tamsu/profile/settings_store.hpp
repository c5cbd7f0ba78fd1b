// Loading, repairing and saving the profile's `settings.json` and this
// machine's "settings.{slug}.json". Nothing is cached: every read goes to the
// disk, so a change made by another process or machine is seen at once.
//
// A file is never replaced by defaults it was not read as: a newer
// `settings.json` and a file that could not be read are refused for saving,
// and an unreadable file is first kept aside under
// "{name}.corrupt-{unix seconds}".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "tamsu/common/clock.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/profile_dir.hpp"
#include "tamsu/records/machine_settings.hpp"
#include "tamsu/records/settings.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::profile {

enum class SettingsFileStatus {
  Ok,
  // No file: the defaults, and a save creates it.
  Missing,
  // A version this build does not know: the defaults, the file untouched.
  Newer,
  // Not a readable record: the defaults; the file was moved to
  // `corrupt_backup` when that succeeded.
  Corrupt,
  // The file exists but could not be read.
  IoError,
};

struct SettingsLoad {
  records::Settings settings;
  SettingsFileStatus status = SettingsFileStatus::Ok;
  // The version found in a newer file.
  std::uint32_t file_version = 0;
  std::optional<std::filesystem::path> corrupt_backup;
  std::optional<syncsafe::IoError> error;
};

// Never fails: whatever happens, `settings` is usable (the defaults when the
// file is missing, newer or unreadable). Versions 0 to 4 are reconciled in
// memory to 5; the file itself is not rewritten here.
SettingsLoad load_settings_file(const std::filesystem::path& path, const common::Clock& clock);

// The record to change and save, or why the file must not be saved over:
// a newer version, a read error, or an unreadable file that could not be
// kept aside.
[[nodiscard]] std::expected<records::Settings, syncsafe::IoError> settings_for_update(
    const SettingsLoad& load, const std::filesystem::path& path);

enum class MachineFileStatus { Ok, Missing, Corrupt, IoError };

struct MachineSettingsLoad {
  records::MachineSettings settings;
  MachineFileStatus status = MachineFileStatus::Ok;
  std::optional<std::filesystem::path> corrupt_backup;
  std::optional<syncsafe::IoError> error;
};

// This machine's record. Without a readable machine file it is derived from
// `settings.json`: its `machines` entry for this machine, else the older
// top-level keys. Nothing is written; the machine file first appears at the
// first save. Takes no lock: callers hold the machine-settings lock.
MachineSettingsLoad load_machine_settings_file(const AppState& state);

// Writes this machine's file, then (under the profile-settings lock) drops
// this machine's entries from the legacy maps of `settings.json`, saving that
// file only when something was removed. The caller holds the
// machine-settings lock, passed here as proof.
[[nodiscard]] std::expected<void, syncsafe::IoError> save_machine_settings_file(
    AppState& state, const std::unique_lock<std::mutex>& machine_lock,
    const records::MachineSettings& settings);

// Loads this machine's record for a read-modify-write, refusing when the
// machine file exists but could not be read (a save would replace it).
[[nodiscard]] std::expected<records::MachineSettings, syncsafe::IoError>
machine_settings_for_update(const AppState& state);

// This machine's record, read under the machine-settings lock.
records::MachineSettings current_machine_settings(AppState& state);

// Before a save of the profile settings: the older layout's machine keys at
// the top of `settings.json`, which that save no longer writes, are what
// this machine's settings still derive from while it has no file of its
// own; they go into that file first. Takes the machine-settings lock, then
// the profile-settings lock: call it holding neither.
[[nodiscard]] std::expected<void, syncsafe::IoError> keep_legacy_machine_settings(AppState& state);

// Sets this machine's AI provider (none: no provider) under the
// machine-settings lock, then announces the change.
[[nodiscard]] std::expected<void, syncsafe::IoError> set_machine_ai_provider(
    AppState& state, std::optional<records::ProviderKind> provider);
// Sets the active speech model under the machine-settings lock, then
// announces the change.
[[nodiscard]] std::expected<void, syncsafe::IoError> set_active_speech_model(
    AppState& state, std::string_view model_id);
// Clears the active speech model (its files were deleted) under the
// machine-settings lock, then announces the change.
[[nodiscard]] std::expected<records::MachineSettings, syncsafe::IoError> clear_active_speech_model(
    AppState& state);

// The provider AI work uses: this machine's choice when it has one, else the
// profile's default summary provider (loading `settings.json` unless a
// loaded record is given). May be none.
std::optional<records::ProviderKind> machine_or_profile_setting(
    AppState& state, const records::Settings* loaded = nullptr);

// The profile's settings, loaded under the profile-settings lock.
records::Settings read_settings(AppState& state);

// The first-run marker `onboarding_complete` in the configuration folder.
bool onboarding_complete_exists(const UserEnvironment& env);
[[nodiscard]] std::expected<void, syncsafe::IoError> write_onboarding_complete(
    const UserEnvironment& env);

}  // namespace tamsu::profile
