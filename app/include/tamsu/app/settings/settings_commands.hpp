// The interface's commands for the two settings records: the profile's
// `Settings` (shared by every machine of the profile) and this machine's
// `MachineSettings`. The interface reads them, sends patches that are merged
// into the stored record and saved, and gets the saved record back; a change
// of this machine's settings also shows or hides the tray icon and
// re-registers the record hot-key at once. Beside them: the answer to the
// close prompt and the transparency query.
//
// Every command reloads from disk and keeps no copy between calls. Changes
// are announced after the settings lock is released (settings_events.hpp).
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/window_ops.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/records/machine_settings.hpp"
#include "tamsu/records/settings.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::app {

// Readers of the `patch` arguments.
extern const RecordReader kSettingsPatchArg;
extern const RecordReader kMachinePatchArg;

// Applies the patch to `settings.json` and saves it, then announces the
// change. Refuses (Config "save settings: {}") to save over a newer or
// unreadable file.
[[nodiscard]] std::expected<records::Settings, AppError> update_settings(
    profile::AppState& state, const records::SettingsPatch& patch);

struct MachineSettingsReply {
  // The host name, or "unknown-machine".
  std::string machine;
  records::MachineSettings settings;
};

// This machine's settings with `default_mic_source_id` filled in from the
// stored device key (when the audio sources are known).
MachineSettingsReply machine_settings(profile::AppState& state, recording::AudioSources* sources);
// {"machine": …, "settings": …}.
JsonText machine_settings_json(const MachineSettingsReply& reply);

// Merges the patch into this machine's settings under the machine-settings
// lock and saves them, then announces the change. A chosen source id is
// turned into its device key before the lock is taken (an id without a
// capture device keeps the stored key); the stored source id is cleared on
// every save, since ids do not outlive the audio node.
[[nodiscard]] std::expected<records::MachineSettings, syncsafe::IoError> save_machine_settings(
    profile::AppState& state, recording::AudioSources* sources, const records::MachinePatch& patch);

// The update_machine_settings command: saves the patch, then follows
// `show_tray_icon` with the tray (a failure is only logged) and registers a
// changed hot-key. When that registration fails the previous hot-key is
// saved and registered again, and the command fails with the registration's
// error. A `css_theme` that is not a plain theme name is refused first.
[[nodiscard]] std::expected<MachineSettingsReply, AppError> update_machine_settings(
    ShellPort& shell, profile::AppState& state, recording::AudioSources* sources,
    records::MachinePatch patch);

// "minimize", "quit" or "cancel" to a pending close prompt; with none
// pending nothing happens. Another choice fails with Config "unknown close
// choice: {}".
[[nodiscard]] std::expected<void, AppError> resolve_close_prompt(ShellPort& shell,
                                                                 profile::AppState& state,
                                                                 recording::AudioSources* sources,
                                                                 ClosePromptPending& pending,
                                                                 std::string_view choice);

// read_settings, update_settings, machine_settings, update_machine_settings,
// resolve_close_prompt and reduce_transparency.
std::vector<CommandDef> settings_command_rows();

}  // namespace tamsu::app
