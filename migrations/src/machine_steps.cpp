#include "tamsu/migrations/machine_steps.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/audio_sources.hpp"
#include "tamsu/records/machine_settings.hpp"
#include "tamsu/records/settings.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::migrations {
namespace {

// A machine file that is there and does not decode: the store would keep it
// aside and go on from the defaults, but a migration has no user waiting
// for it, so it leaves the file as it is and fails, to run again later.
std::optional<syncsafe::IoError> undecodable_machine_file(const profile::AppState& state) {
  const std::filesystem::path path = state.machine_settings_path();
  if (!syncsafe::is_regular(path)) return std::nullopt;
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return std::nullopt;  // the store's read reports it
  if (records::decode_machine_settings(syncsafe::as_text(*bytes))) return std::nullopt;
  return syncsafe::IoError::with_message(
      syncsafe::IoErrorKind::InvalidData,
      fmt::format("{} does not read; not overwriting it", path.filename().string()), path);
}

// One change of this machine's settings under their lock, written and
// announced only when the record changed. A file that must not be saved
// over (newer, unreadable) fails the step, which then runs again later.
template <class Edit, class Refusal>
Outcome edit_machine_settings(profile::AppState& state, Edit&& edit, Refusal&& refusal) {
  {
    auto lock = state.lock_machine_settings();
    if (auto corrupt = undecodable_machine_file(state)) return std::unexpected(refusal(*corrupt));
    auto settings = profile::machine_settings_for_update(state);
    if (!settings) return std::unexpected(refusal(settings.error()));
    const records::MachineSettings before = *settings;
    edit(*settings);
    if (*settings == before) return {};
    if (auto written = profile::save_machine_settings_file(state, lock, *settings); !written)
      return std::unexpected(refusal(written.error()));
  }
  state.notify_settings_changed(true);
  return {};
}

MigrationError store_text(const syncsafe::IoError& error) {
  return MigrationError::config(error.display());
}

}  // namespace

Outcome migrate_mic_id_to_key(profile::AppState& state, recording::AudioSourceGraph* graph) {
  auto refusal = [](const syncsafe::IoError& error) {
    return MigrationError::config(fmt::format("mic-id-to-key: {}", error.display()));
  };
  // The graph is asked only when an id waits for its key, and outside the
  // lock: a slow audio server must not hold up the settings.
  bool wants_key = false;
  {
    auto lock = state.lock_machine_settings();
    if (auto corrupt = undecodable_machine_file(state)) return std::unexpected(refusal(*corrupt));
    auto settings = profile::machine_settings_for_update(state);
    if (!settings) return std::unexpected(refusal(settings.error()));
    wants_key = !settings->default_mic_key && settings->default_mic_source_id;
  }
  std::optional<std::vector<recording::AudioSourceEntry>> sources;
  if (wants_key) {
    auto snapshot = graph != nullptr
                        ? graph->snapshot()
                        : std::expected<std::vector<recording::AudioSourceEntry>, std::string>(
                              std::unexpected(std::string("no audio graph")));
    if (!snapshot)
      return std::unexpected(
          MigrationError::config(fmt::format("mic-id-to-key: list sources: {}", snapshot.error())));
    sources = std::move(*snapshot);
  }
  return edit_machine_settings(
      state,
      [&](records::MachineSettings& settings) {
        if (!settings.default_mic_key && settings.default_mic_source_id && sources) {
          for (const recording::AudioSourceEntry& entry : *sources) {
            if (entry.id != *settings.default_mic_source_id) continue;
            // Only a capture device may become the default microphone.
            if (!entry.is_monitor && entry.device_key) settings.default_mic_key = entry.device_key;
            break;
          }
        }
        settings.default_mic_source_id.reset();
      },
      refusal);
}

Outcome migrate_asr_parakeet_out(profile::AppState& state) {
  return edit_machine_settings(
      state,
      [](records::MachineSettings& settings) {
        settings.asr.other_members.erase("parakeet");
        if (settings.asr.active && *settings.asr.active == kRetiredParakeetModel)
          settings.asr.active = std::string(kParakeetReplacement);
      },
      store_text);
}

Outcome drop_machine_diarizer_key(profile::AppState& state) {
  return edit_machine_settings(
      state, [](records::MachineSettings& settings) { settings.other_members.erase("diarizer"); },
      store_text);
}

Outcome drop_faint_marker_key(profile::AppState& state) {
  return edit_machine_settings(
      state,
      [](records::MachineSettings& settings) {
        settings.asr.other_members.erase("faint_audio_marker");
      },
      store_text);
}

Outcome drop_diarizer_by_machine_key(profile::AppState& state) {
  if (auto kept = profile::keep_legacy_machine_settings(state); !kept)
    return std::unexpected(store_text(kept.error()));
  {
    auto lock = state.lock_profile_settings();
    const profile::SettingsLoad load =
        profile::load_settings_file(state.settings_path(), state.clock());
    auto settings = profile::settings_for_update(load, state.settings_path());
    if (!settings) return std::unexpected(store_text(settings.error()));
    if (settings->unrecognised.erase("diarizer_by_machine") == 0) return {};
    if (auto written = records::serialize_settings_file(*settings, state.settings_path()); !written)
      return std::unexpected(store_text(written.error()));
  }
  state.notify_settings_changed(false);
  return {};
}

}  // namespace tamsu::migrations
