// `settings.json`: the settings every machine of a profile shares (default
// summary provider and prompt, display name, navigation order, update check,
// voice-match tolerance, reminder lead time). Earlier layouts also kept each
// machine's choices here, as top-level keys and in two maps keyed by host
// name; the reader still takes them so a machine without its own file can be
// seeded from them, and the writer keeps the maps (until each machine has
// moved out) but never writes the top-level keys again.
//
// Keys this build does not know are kept and written back right after
// `schema_version`, in ascending key order. Also `SettingsPatch`, the change
// the interface sends, and `Bootstrap`, the record that names the chosen
// profile folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/machine_settings.hpp"
#include "tamsu/records/provider_kind.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

inline constexpr std::uint32_t kSettingsSchemaVersion = 5;

// Per-machine keys of earlier layouts: read, never written.
struct LegacyMachineKeys {
  float ui_zoom = 1.0f;
  std::uint16_t mcp_port = kDefaultMcpPort;
  DebugLevel debug_level = DebugLevel::Off;
  bool mcp_enabled = false;
  bool denoise_enabled = false;
  bool mcp_allow_write = false;
  std::optional<AecOverride> aec_mode_override;
  std::optional<std::string> whisper_model_path;
  std::optional<std::vector<std::int64_t>> live_hop_ladder_ms;
  std::optional<std::uint32_t> default_mic_source_id;
  bool operator==(const LegacyMachineKeys&) const = default;
};

struct Settings {
  std::uint32_t schema_version = kSettingsSchemaVersion;
  json::JsonValue::Object unrecognised;
  std::optional<ProviderKind> default_summary_provider;
  std::optional<std::string> default_summary_prompt_id;
  std::optional<std::string> user_display_name;
  // Entry names chosen by the interface; not interpreted here.
  std::vector<std::string> nav_order;
  bool auto_update_check = true;
  // The full address of the update manifest; the check asks nothing
  // without one.
  std::optional<std::string> update_check_url;
  // Percent; its users cap it at 100.
  std::uint8_t voice_match_tolerance = 65;
  std::uint64_t reminder_lead_seconds = 60;
  // Earlier layout: host name to that machine's settings.
  std::map<std::string, MachineSettings> machines;
  // Earlier layout: host name to a value whose `choice` "off" turned captions
  // off.
  json::JsonValue::Object live_captions_by_machine;
  LegacyMachineKeys legacy;
  bool operator==(const Settings&) const = default;
};

void read_settings(json::Reader& r, Settings& settings);
// The members in table order; the two machine maps left out when empty.
void write_settings(json::Writer& w, const Settings& settings);

// One object; a type error names "struct Settings".
[[nodiscard]] json::Result<Settings> deserialize_settings(std::string_view bytes);
// The file's bytes: two-space indentation, no line feed after the brace.
[[nodiscard]] json::Result<std::string> serialize_settings_pretty(const Settings& settings);
// Writes the file form through an atomic synced replacement; a rendering
// failure is an InvalidData error.
[[nodiscard]] std::expected<void, syncsafe::IoError> serialize_settings_file(
    const Settings& settings, const std::filesystem::path& path);
// The interface's compact form (result of read_settings, "settings:changed").
[[nodiscard]] json::Result<std::string> serialize_settings(const Settings& settings);
// {"machine": …, "settings": …} compact: the reply of the machine settings
// commands and the payload of "machine-settings:changed".
[[nodiscard]] json::Result<std::string> serialize_machine_settings_payload(
    std::string_view machine, const MachineSettings& settings);

// The `patch` argument of update_settings. Outer optional empty: no change;
// the two names and the update address clear on null, the other three take
// null as no change.
struct SettingsPatch {
  std::optional<std::optional<std::string>> default_summary_prompt_id;
  std::optional<std::optional<std::string>> user_display_name;
  std::optional<std::vector<std::string>> nav_order;
  std::optional<bool> auto_update_check;
  std::optional<std::uint8_t> voice_match_tolerance;
  std::optional<std::optional<std::string>> update_check_url;
  bool operator==(const SettingsPatch&) const = default;
};

// Refuses a member outside the six ("unknown field `x`, expected one of
// ..."), a repeated one and ill-typed values, with the reader's message.
[[nodiscard]] std::expected<SettingsPatch, std::string> settings_patch_from_value(
    const json::JsonValue& value);
// Overwrites what the patch carries; unknown keys and the machine maps stay.
void apply_settings_patch(Settings& settings, const SettingsPatch& patch);

// `bootstrap.json`: the profile folder the user chose. Both members are
// required when read; unknown ones are ignored; the version is not checked.
struct Bootstrap {
  std::uint32_t schema_version = 1;
  std::string profile_dir;
  bool operator==(const Bootstrap&) const = default;
};

[[nodiscard]] json::Result<Bootstrap> deserialize_bootstrap(std::string_view bytes);
[[nodiscard]] json::Result<std::string> serialize_bootstrap(const Bootstrap& bootstrap);

}  // namespace tamsu::records
