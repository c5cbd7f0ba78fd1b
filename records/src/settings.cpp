/*
 * Reads, writes and patches the profile's settings, and reads and writes the small bootstrap
 * record that names the profile folder. Each record pairs an enum with a field table: the reader
 * matches a JSON key against the table and passes its position to a callback, which stores one
 * value. Writing is spelled out by hand in a fixed order, so saved files have stable bytes.
 * Patches arrive as JSON values, are checked against their own smaller table, and are then applied
 * onto loaded settings in a separate step.
 */
#include "tamsu/records/settings.hpp"

#include <utility>

#include "settings_util.hpp"
#include "tamsu/records/provider_config.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Each enumerator is the position of its key in kSettingsFields, so the two lists must keep the
// same order and length. An entry inserted in only one of them would send later keys to the wrong
// case in read_settings_field.
enum SettingsField : std::size_t {
  kSettingsSchemaVersion,
  kDefaultSummaryProvider,
  kDefaultSummaryPromptId,
  kUserDisplayName,
  kNavOrder,
  kAutoUpdateCheck,
  kUpdateCheckUrl,
  kVoiceMatchTolerance,
  kReminderLeadSeconds,
  kMachines,
  kLiveCaptionsByMachine,
  kSettingsUiZoom,
  kSettingsMcpPort,
  kSettingsDebugLevel,
  kSettingsMcpEnabled,
  kSettingsDenoiseEnabled,
  kSettingsMcpAllowWrite,
  kSettingsAecModeOverride,
  kWhisperModelPath,
  kLiveHopLadderMs,
  kSettingsDefaultMicSourceId,
};
// Defaulted keys may be absent, in which case the member keeps the value a fresh Settings starts
// with, so an empty object is a valid file. A key listed here is also kept out of the unrecognised
// members, which is why keys that are no longer written still need their entries.
constexpr Field kSettingsFields[] = {
    {"schema_version", Presence::Defaulted},
    {"default_summary_provider", Presence::Defaulted},
    {"default_summary_prompt_id", Presence::Defaulted},
    {"user_display_name", Presence::Defaulted},
    {"nav_order", Presence::Defaulted},
    {"auto_update_check", Presence::Defaulted},
    {"update_check_url", Presence::Defaulted},
    {"voice_match_tolerance", Presence::Defaulted},
    {"reminder_lead_seconds", Presence::Defaulted},
    {"machines", Presence::Defaulted},
    {"live_captions_by_machine", Presence::Defaulted},
    {"ui_zoom", Presence::Defaulted},
    {"mcp_port", Presence::Defaulted},
    {"debug_level", Presence::Defaulted},
    {"mcp_enabled", Presence::Defaulted},
    {"denoise_enabled", Presence::Defaulted},
    {"mcp_allow_write", Presence::Defaulted},
    {"aec_mode_override", Presence::Defaulted},
    {"whisper_model_path", Presence::Defaulted},
    {"live_hop_ladder_ms", Presence::Defaulted},
    {"default_mic_source_id", Presence::Defaulted},
};
constexpr RecordSpec kSettingsSpec{"Settings", kSettingsFields};

// Positions in kSettingsPatchFields, under the same rule of matching order. The order differs from
// that of the full settings, so the two enums are not interchangeable.
enum SettingsPatchField : std::size_t {
  kPatchPromptId,
  kPatchDisplayName,
  kPatchNavOrder,
  kPatchAutoUpdateCheck,
  kPatchVoiceMatchTolerance,
  kPatchUpdateCheckUrl,
};
// This table is also the list of what a patch may change. settings_patch_from_value refuses a name
// outside it, and the refusal lists these names in this order.
constexpr Field kSettingsPatchFields[] = {
    {"default_summary_prompt_id", Presence::Optional},
    {"user_display_name", Presence::Optional},
    {"nav_order", Presence::Optional},
    {"auto_update_check", Presence::Optional},
    {"voice_match_tolerance", Presence::Optional},
    {"update_check_url", Presence::Optional},
};
constexpr RecordSpec kSettingsPatchSpec{"SettingsPatch", kSettingsPatchFields};

enum BootstrapField : std::size_t { kBootstrapVersion, kBootstrapProfileDir };
// No presence is given, which makes both keys required: a bootstrap record without profile_dir is
// an error, not an empty path.
constexpr Field kBootstrapFields[] = {{"schema_version"}, {"profile_dir"}};
constexpr RecordSpec kBootstrapSpec{"Bootstrap", kBootstrapFields};

// Takes a list and refuses null. A caller that wants to allow null has to wrap it in
// read_optional, as the patch reader does for nav_order.
std::vector<std::string> read_text_list(Reader& r) {
  std::vector<std::string> items;
  r.read_list([&] { items.push_back(r.read_string()); });
  return items;
}

// Called once per known key, with the reader standing at that key's value, so each case has to
// consume exactly that value. The integer readers enforce the width of the member:
// voice_match_tolerance accepts 255 and refuses 256.
void read_settings_field(Reader& r, Settings& s, std::size_t field) {
  switch (field) {
    case kSettingsSchemaVersion:
      s.schema_version = r.read_u32();
      break;
    case kDefaultSummaryProvider:
      s.default_summary_provider = r.read_optional([&] { return read_provider_kind(r); });
      break;
    case kDefaultSummaryPromptId:
      s.default_summary_prompt_id = read_optional_text(r);
      break;
    case kUserDisplayName:
      s.user_display_name = read_optional_text(r);
      break;
    case kNavOrder:
      s.nav_order = read_text_list(r);
      break;
    case kAutoUpdateCheck:
      s.auto_update_check = r.read_bool();
      break;
    case kUpdateCheckUrl:
      s.update_check_url = read_optional_text(r);
      break;
    case kVoiceMatchTolerance:
      s.voice_match_tolerance = r.read_u8();
      break;
    case kReminderLeadSeconds:
      s.reminder_lead_seconds = r.read_u64();
      break;
    case kMachines:
      r.read_object([&](std::string_view host) {
        // A fresh record for each host means that a repeated host replaces the earlier entry whole
        // instead of merging into it. With "pc" given first with nerd_mode and then with
        // css_theme, only the theme remains and nerd_mode is back at its default.
        MachineSettings machine;
        read_machine_settings(r, machine);
        s.machines[std::string(host)] = std::move(machine);
      });
      break;
    case kLiveCaptionsByMachine:
      r.read_object([&](std::string_view host) {
        // The value is kept as plain JSON, so its inner members are neither checked nor lost here.
        // A repeated host again takes the later value.
        s.live_captions_by_machine[std::string(host)] = r.read_value();
      });
      break;
    case kSettingsUiZoom:
      // This and the following cases fill the legacy group, which write_settings does not write. A
      // value from an older layout is available after loading but is gone from the file after the
      // next save, unless a caller has moved it elsewhere first.
      s.legacy.ui_zoom = read_finite_f32(r);
      break;
    case kSettingsMcpPort:
      s.legacy.mcp_port = r.read_u16();
      break;
    case kSettingsDebugLevel:
      s.legacy.debug_level = read_debug_level(r);
      break;
    case kSettingsMcpEnabled:
      s.legacy.mcp_enabled = r.read_bool();
      break;
    case kSettingsDenoiseEnabled:
      s.legacy.denoise_enabled = r.read_bool();
      break;
    case kSettingsMcpAllowWrite:
      s.legacy.mcp_allow_write = r.read_bool();
      break;
    case kSettingsAecModeOverride:
      s.legacy.aec_mode_override = r.read_optional([&] { return read_aec_override(r); });
      break;
    case kWhisperModelPath:
      s.legacy.whisper_model_path = read_optional_text(r);
      break;
    case kLiveHopLadderMs:
      s.legacy.live_hop_ladder_ms = read_optional_i64_list(r);
      break;
    case kSettingsDefaultMicSourceId:
      s.legacy.default_mic_source_id = r.read_optional([&] { return r.read_u32(); });
      break;
  }
}

// Reads only the known members. Unknown names are not collected here, so the check in
// settings_patch_from_value has to run before this.
void read_settings_patch(Reader& r, SettingsPatch& patch) {
  r.read_record(kSettingsPatchSpec, [&](std::size_t field) {
    switch (field) {
      case kPatchPromptId:
        // The patch member wraps an optional in another optional. Assigning an empty text sets the
        // outer one, so a null in the patch means "clear this", while an absent key leaves the
        // outer one unset and means "no change". The display name and update address work the same
        // way.
        patch.default_summary_prompt_id = read_optional_text(r);
        break;
      case kPatchDisplayName:
        patch.user_display_name = read_optional_text(r);
        break;
      case kPatchNavOrder:
        // Here there is only one level of optional, so null and an absent key both mean "no
        // change". Emptying the list takes an explicit empty list. The two members below treat
        // null alike.
        patch.nav_order = r.read_optional([&] { return read_text_list(r); });
        break;
      case kPatchAutoUpdateCheck:
        patch.auto_update_check = read_optional_bool(r);
        break;
      case kPatchVoiceMatchTolerance:
        patch.voice_match_tolerance = r.read_optional([&] { return r.read_u8(); });
        break;
      case kPatchUpdateCheckUrl:
        patch.update_check_url = read_optional_text(r);
        break;
    }
  });
}

void read_bootstrap_record(Reader& r, Bootstrap& bootstrap) {
  // No place for other members is passed, so unknown keys are accepted but do not survive a
  // rewrite, unlike those of the settings. The else branch relies on the table having exactly two
  // fields.
  r.read_record(kBootstrapSpec, [&](std::size_t field) {
    if (field == kBootstrapVersion) {
      bootstrap.schema_version = r.read_u32();
    } else {
      bootstrap.profile_dir = r.read_string();
    }
  });
}

void write_bootstrap_record(Writer& w, const Bootstrap& bootstrap) {
  w.begin_object();
  w.member("schema_version", bootstrap.schema_version);
  w.member("profile_dir", bootstrap.profile_dir);
  w.end_object();
}

// Bundles the two arguments into the single value that write_json_compact takes. It owns nothing:
// both the name and the settings must outlive the write, which holds because it is used only
// within one call.
struct MachinePayload {
  std::string_view machine;
  const MachineSettings* settings;
};

}  // namespace

// Keys outside the table are gathered into the unrecognised members, so that saving the file again
// keeps them. Without that argument, settings unknown to this build would vanish on the first
// save.
void read_settings(json::Reader& r, Settings& settings) {
  r.read_record(
      kSettingsSpec, [&](std::size_t field) { read_settings_field(r, settings, field); },
      &settings.unrecognised);
}

// The order of the calls is the order of the keys in the file, and it applies to both the pretty
// and the compact form. Moving a line changes the bytes of each saved file.
void write_settings(json::Writer& w, const Settings& settings) {
  w.begin_object();
  w.member("schema_version", settings.schema_version);
  // Unknown members go directly after the version. Those gathered by read_settings cannot repeat a
  // key written below, because known names never reach that collection.
  w.write_other_members(settings.unrecognised);
  w.key("default_summary_provider");
  write_provider_kind(w, settings.default_summary_provider);
  w.member("default_summary_prompt_id", settings.default_summary_prompt_id);
  w.member("user_display_name", settings.user_display_name);
  w.key("nav_order");
  w.write_list(settings.nav_order,
               [](Writer& out, const std::string& entry) { out.write_string(entry); });
  w.member("auto_update_check", settings.auto_update_check);
  // Left out while unset, so files of profiles that never set it keep
  // their bytes.
  if (settings.update_check_url) w.member("update_check_url", *settings.update_check_url);
  w.member("voice_match_tolerance", settings.voice_match_tolerance);
  w.member("reminder_lead_seconds", settings.reminder_lead_seconds);
  // Empty maps are left out, so a profile without per-machine data has neither key. Reading such a
  // file back gives empty maps again, so nothing is lost.
  if (!settings.machines.empty()) {
    w.key("machines");
    w.begin_object();
    for (const auto& [host, machine] : settings.machines) {
      w.key(host);
      write_machine_settings(w, machine);
    }
    w.end_object();
  }
  if (!settings.live_captions_by_machine.empty()) {
    w.key("live_captions_by_machine");
    w.write_value(settings.live_captions_by_machine);
  }
  w.end_object();
}

json::Result<Settings> deserialize_settings(std::string_view bytes) {
  return json::read_json_record<Settings>(bytes, read_settings);
}

json::Result<std::string> serialize_settings_pretty(const Settings& settings) {
  return json::write_json_pretty(settings, write_settings);
}

std::expected<void, syncsafe::IoError> serialize_settings_file(const Settings& settings,
                                                               const std::filesystem::path& path) {
  // The text is built completely before the file is touched, so a failure to serialize leaves the
  // old file as it was. That failure is reported as InvalidData with the path, which lets callers
  // handle a single error type.
  auto bytes = serialize_settings_pretty(settings);
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string(), path));
  }
  // Every reader finds settings whose rename landed: the save is made, and
  // its callers announce it, though the folder's flush after it failed.
  return syncsafe::write_atomic_synced_or_in_place(path, syncsafe::as_bytes(*bytes));
}

json::Result<std::string> serialize_settings(const Settings& settings) {
  return json::write_json_compact(settings, write_settings);
}

json::Result<std::string> serialize_machine_settings_payload(std::string_view machine,
                                                             const MachineSettings& settings) {
  MachinePayload payload{machine, &settings};
  // The lambda captures nothing and gets everything through the payload. The writer escapes the
  // machine name, so a name containing quotes still gives valid JSON.
  return json::write_json_compact(payload, [](Writer& w, const MachinePayload& p) {
    w.begin_object();
    w.member("machine", p.machine);
    w.key("settings");
    write_machine_settings(w, *p.settings);
    w.end_object();
  });
}

// Turns a JSON value into a patch and applies nothing, so a refused patch leaves the settings
// unchanged. One bad member refuses the whole patch.
std::expected<SettingsPatch, std::string> settings_patch_from_value(const json::JsonValue& value) {
  // Runs first because the record reader lets unknown names pass. A misspelling such as
  // "userDisplayName" would otherwise give an empty patch that appears to succeed. A value that is
  // not an object gets through this check and is refused by the read below.
  if (auto unknown = first_unknown_member(value, kSettingsPatchFields))
    return std::unexpected(std::move(*unknown));
  auto patch = json::read_value_record<SettingsPatch>(value, read_settings_patch);
  // Only the message is passed on: the input is a value already in memory, so there is no line or
  // column to report.
  if (!patch) return std::unexpected(std::move(patch.error().message));
  return std::move(*patch);
}

// Each test asks whether the member was given, not what it holds, so false, an empty list and a
// cleared text are all applied. For example, an auto_update_check of false passes its test and is
// stored. A given nav_order replaces the old list whole. Machines, legacy values and unrecognised
// members cannot be changed this way.
void apply_settings_patch(Settings& settings, const SettingsPatch& patch) {
  if (patch.default_summary_prompt_id)
    settings.default_summary_prompt_id = *patch.default_summary_prompt_id;
  if (patch.user_display_name) settings.user_display_name = *patch.user_display_name;
  if (patch.nav_order) settings.nav_order = *patch.nav_order;
  if (patch.auto_update_check) settings.auto_update_check = *patch.auto_update_check;
  if (patch.voice_match_tolerance) settings.voice_match_tolerance = *patch.voice_match_tolerance;
  if (patch.update_check_url) settings.update_check_url = *patch.update_check_url;
}

json::Result<Bootstrap> deserialize_bootstrap(std::string_view bytes) {
  return json::read_json_record<Bootstrap>(bytes, read_bootstrap_record);
}

json::Result<std::string> serialize_bootstrap(const Bootstrap& bootstrap) {
  return json::write_json_pretty(bootstrap, write_bootstrap_record);
}

}  // namespace tamsu::records
