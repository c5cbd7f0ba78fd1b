/*
 * Translates machine settings between JSON text and their struct, and reads partial updates into a
 * MachinePatch. Each record has an enum and a field table in the same order; read_record hands the
 * matching index to a switch that fills one member. Settings and the asr section carry members
 * they do not know in other_members and write them back last, while the whisper and meeting_prompt
 * sections drop them. A patch is stricter and refuses unknown names before any member is read.
 */
#include "tamsu/records/machine_settings.hpp"

#include <cmath>
#include <utility>

#include "settings_util.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::JsonValue;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// These values are the indexes read_record passes to the switch in read_machine_settings, so they
// must keep the order of kMachineFields. Inserting a name in only one of the two would send later
// members to the wrong case.
enum MachineField : std::size_t {
  kDefaultMicKey,
  kDefaultMicSourceId,
  kAecModeOverride,
  kShowLiveCaptions,
  kDenoiseEnabled,
  kLiveSpeakerNames,
  kDebugLevel,
  kAsr,
  kAiProvider,
  kUiZoom,
  kCssTheme,
  kAppearance,
  kShowTrayIcon,
  kMinimizeOnClose,
  kMcpEnabled,
  kMcpPort,
  kMcpAllowWrite,
  kNerdMode,
  kRecordHotkey,
  kMeetingPrompt,
};
constexpr Field kMachineFields[] = {
    {"default_mic_key", Presence::Defaulted},   {"default_mic_source_id", Presence::Defaulted},
    {"aec_mode_override", Presence::Defaulted}, {"show_live_captions", Presence::Defaulted},
    {"denoise_enabled", Presence::Defaulted},   {"live_speaker_names", Presence::Defaulted},
    {"debug_level", Presence::Defaulted},       {"asr", Presence::Defaulted},
    {"ai_provider", Presence::Defaulted},       {"ui_zoom", Presence::Defaulted},
    {"css_theme", Presence::Defaulted},         {"appearance", Presence::Defaulted},
    {"show_tray_icon", Presence::Defaulted},    {"minimize_on_close", Presence::Defaulted},
    {"mcp_enabled", Presence::Defaulted},       {"mcp_port", Presence::Defaulted},
    {"mcp_allow_write", Presence::Defaulted},   {"nerd_mode", Presence::Defaulted},
    {"record_hotkey", Presence::Defaulted},     {"meeting_prompt", Presence::Defaulted},
};
constexpr RecordSpec kMachineSpec{"MachineSettings", kMachineFields};

enum AsrField : std::size_t { kAsrActive, kAsrWhisper };
constexpr Field kAsrFields[] = {{"active", Presence::Defaulted}, {"whisper", Presence::Defaulted}};
constexpr RecordSpec kAsrSpec{"AsrSettings", kAsrFields};

// The order also gives the list form its meaning: ["en", 5, 2, [2000, 1000]] fills language,
// window_cap_s, threads and hop_ladder_ms.
enum WhisperField : std::size_t { kMachineSettingsLanguage, kWindowCap, kThreads, kHopLadder };
constexpr Field kWhisperFields[] = {
    {"language", Presence::Defaulted},
    {"window_cap_s", Presence::Defaulted},
    {"threads", Presence::Defaulted},
    {"hop_ladder_ms", Presence::Defaulted},
};
constexpr RecordSpec kWhisperSpec{"WhisperTune", kWhisperFields};

enum PromptField : std::size_t { kEnabled, kSnoozeUntil, kStopEnabled };
constexpr Field kPromptFields[] = {
    {"enabled", Presence::Defaulted},
    {"snooze_until", Presence::Defaulted},
    {"stop_enabled", Presence::Defaulted},
};
constexpr RecordSpec kPromptSpec{"MeetingPrompt", kPromptFields};

// This order is independent of MachineField and must match kPatchFields. It also fixes the list
// form of a patch, where index 16 is record_hotkey and index 17 is nerd_mode. The names
// default_mic_key and ai_provider have no entry, so a patch cannot change them.
enum PatchField : std::size_t {
  kPatchDefaultMicSourceId,
  kPatchAecModeOverride,
  kPatchShowLiveCaptions,
  kPatchLiveSpeakerNames,
  kPatchAsr,
  kPatchDenoiseEnabled,
  kPatchDebugLevel,
  kPatchUiZoom,
  kPatchCssTheme,
  kPatchAppearance,
  kPatchShowTrayIcon,
  kPatchMinimizeOnClose,
  kPatchMcpEnabled,
  kPatchMcpPort,
  kPatchMcpAllowWrite,
  kPatchMeetingPrompt,
  kPatchRecordHotkey,
  kPatchNerdMode,
};
constexpr Field kPatchFields[] = {
    {"default_mic_source_id", Presence::Optional},
    {"aec_mode_override", Presence::Optional},
    {"show_live_captions", Presence::Optional},
    {"live_speaker_names", Presence::Optional},
    {"asr", Presence::Optional},
    {"denoise_enabled", Presence::Optional},
    {"debug_level", Presence::Optional},
    {"ui_zoom", Presence::Optional},
    {"css_theme", Presence::Optional},
    {"appearance", Presence::Optional},
    {"show_tray_icon", Presence::Optional},
    {"minimize_on_close", Presence::Optional},
    {"mcp_enabled", Presence::Optional},
    {"mcp_port", Presence::Optional},
    {"mcp_allow_write", Presence::Optional},
    {"meeting_prompt", Presence::Optional},
    {"record_hotkey", Presence::Optional},
    {"nerd_mode", Presence::Optional},
};
constexpr RecordSpec kPatchSpec{"MachinePatch", kPatchFields};

constexpr std::string_view kAiProviderKey = "ai_provider";

// Members missing from the input keep the values tune already holds, so the caller decides the
// defaults by passing a fresh WhisperTune. No place is given for unknown members, so they are lost
// on the next write.
void read_whisper(Reader& r, WhisperTune& tune) {
  r.read_record(kWhisperSpec, [&](std::size_t field) {
    switch (field) {
      case kMachineSettingsLanguage:
        tune.language = read_optional_text(r);
        break;
      case kWindowCap:
        tune.window_cap_s = r.read_u32();
        break;
      case kThreads:
        tune.threads = r.read_u32();
        break;
      case kHopLadder:
        tune.hop_ladder_ms = read_optional_i64_list(r);
        break;
    }
  });
}

void write_whisper(Writer& w, const WhisperTune& tune) {
  w.begin_object();
  w.member("language", tune.language);
  w.member("window_cap_s", tune.window_cap_s);
  w.member("threads", tune.threads);
  w.key("hop_ladder_ms");
  // No ladder is written as null and an empty one as an empty list, so the two stay distinct.
  if (tune.hop_ladder_ms) {
    w.write_list(*tune.hop_ladder_ms, [](Writer& out, std::int64_t ms) { out.write_i64(ms); });
  } else {
    w.write_null();
  }
  w.end_object();
}

void read_asr(Reader& r, AsrSettings& asr) {
  r.read_record(
      kAsrSpec,
      [&](std::size_t field) {
        // The table has just two fields, so the else branch is always whisper. A third field would
        // need a case of its own here.
        if (field == kAsrActive) {
          asr.active = read_optional_text(r);
        } else {
          read_whisper(r, asr.whisper);
        }
      },
      &asr.other_members);
}

void write_asr(Writer& w, const AsrSettings& asr) {
  w.begin_object();
  w.member("active", asr.active);
  w.key("whisper");
  write_whisper(w, asr.whisper);
  // Unknown members come after the known ones, so a file may change its member order after a read
  // and a write.
  w.write_other_members(asr.other_members);
  w.end_object();
}

void read_meeting_prompt(Reader& r, MeetingPrompt& prompt) {
  r.read_record(kPromptSpec, [&](std::size_t field) {
    switch (field) {
      case kEnabled:
        prompt.enabled = r.read_bool();
        break;
      case kSnoozeUntil:
        // Null is accepted only for this member of the prompt; the two flags are read as plain
        // booleans.
        prompt.snooze_until = r.read_optional([&] { return r.read_u64(); });
        break;
      case kStopEnabled:
        prompt.stop_enabled = r.read_bool();
        break;
    }
  });
}

void write_meeting_prompt(Writer& w, const MeetingPrompt& prompt) {
  w.begin_object();
  w.member("enabled", prompt.enabled);
  w.member("snooze_until", prompt.snooze_until);
  w.member("stop_enabled", prompt.stop_enabled);
  w.end_object();
}

// The setting has three states: an empty outer optional means not set, a filled outer with an
// empty inner means an explicit null, and both filled means a known provider. A name that
// parse_provider_kind does not know counts as not set, and its text is kept so that it is not lost
// when the settings are saved.
void read_ai_provider(Reader& r, MachineSettings& settings) {
  std::optional<std::string> text = read_optional_text(r);
  if (!text) {
    // The emplace fills the outer optional with an empty inner one. Assigning std::nullopt would
    // empty the outer one instead and turn an explicit null into not set.
    settings.ai_provider.emplace(std::nullopt);
    return;
  }
  if (auto kind = parse_provider_kind(*text)) {
    settings.ai_provider.emplace(*kind);
    return;
  }
  settings.ai_provider.reset();
  // Stored under the member's own name, so write_other_members puts it back as it came: "mistral"
  // is read as not set and written again as "mistral".
  settings.other_members[std::string(kAiProviderKey)] = std::move(*text);
}

// Reads a nested section of a patch into a newly made T, so members the section leaves out take
// the defaults of T and not the stored values. A null gives an empty optional, which in a patch
// means no change.
template <class T, class Fn>
std::optional<T> read_section(Reader& r, Fn&& read) {
  return r.read_optional([&] {
    T section;
    read(r, section);
    return section;
  });
}

// Whether null clears a member or leaves it alone depends on the member's type in MachinePatch. A
// plain optional ends up empty, the same as when the member is absent, while an optional inside an
// optional ends up filled with an empty value, which means clear.
void read_patch(Reader& r, MachinePatch& patch) {
  r.read_record(kPatchSpec, [&](std::size_t field) {
    switch (field) {
      case kPatchDefaultMicSourceId:
        patch.default_mic_source_id = r.read_optional([&] { return r.read_u32(); });
        break;
      case kPatchAecModeOverride:
        patch.aec_mode_override = r.read_optional([&] { return read_aec_override(r); });
        break;
      case kPatchShowLiveCaptions:
        patch.show_live_captions = read_optional_bool(r);
        break;
      case kPatchLiveSpeakerNames:
        patch.live_speaker_names = read_optional_bool(r);
        break;
      case kPatchAsr:
        patch.asr = read_section<AsrSettings>(r, read_asr);
        break;
      case kPatchDenoiseEnabled:
        patch.denoise_enabled = read_optional_bool(r);
        break;
      case kPatchDebugLevel:
        patch.debug_level = r.read_optional([&] { return read_debug_level(r); });
        break;
      case kPatchUiZoom:
        patch.ui_zoom = r.read_optional([&] { return read_finite_f32(r); });
        break;
      case kPatchCssTheme:
        // css_theme is a nested optional, so null here clears the theme. The same call for
        // appearance below gives no change on null, because that member is a single optional.
        patch.css_theme = read_optional_text(r);
        break;
      case kPatchAppearance:
        patch.appearance = read_optional_text(r);
        break;
      case kPatchShowTrayIcon:
        patch.show_tray_icon = read_optional_bool(r);
        break;
      case kPatchMinimizeOnClose:
        patch.minimize_on_close = read_optional_bool(r);
        break;
      case kPatchMcpEnabled:
        patch.mcp_enabled = read_optional_bool(r);
        break;
      case kPatchMcpPort:
        patch.mcp_port = r.read_optional([&] { return r.read_u16(); });
        break;
      case kPatchMcpAllowWrite:
        patch.mcp_allow_write = read_optional_bool(r);
        break;
      case kPatchMeetingPrompt:
        patch.meeting_prompt = read_section<MeetingPrompt>(r, read_meeting_prompt);
        break;
      case kPatchRecordHotkey:
        // Null has to be distinguishable from absence here, since it is how a patch removes the
        // hotkey.
        patch.record_hotkey = read_optional_text(r);
        break;
      case kPatchNerdMode:
        patch.nerd_mode = read_optional_bool(r);
        break;
    }
  });
}

}  // namespace

// The enum value is used directly as an index, so kAecOverrideTexts must list its texts in the
// order of the enumerators. read_aec_override relies on the same order in the other direction.
std::string_view aec_override_text(AecOverride mode) {
  return kAecOverrideTexts[static_cast<std::size_t>(mode)];
}

std::string_view debug_level_text(DebugLevel level) {
  return kDebugLevelTexts[static_cast<std::size_t>(level)];
}

AecOverride read_aec_override(json::Reader& r) {
  return static_cast<AecOverride>(r.read_enum(kAecOverrideTexts));
}

// The position of the matching text becomes the enum value, so reordering kDebugLevelTexts alone
// would silently change what stored files mean.
DebugLevel read_debug_level(json::Reader& r) {
  return static_cast<DebugLevel>(r.read_enum(kDebugLevelTexts));
}

// A number such as 1e39 is valid JSON but exceeds the largest 32-bit float, about 3.4e38, and
// arrives here as infinity. It is refused because JSON has no way to write infinity back.
float read_finite_f32(json::Reader& r) {
  float value = r.read_f32();
  if (std::isfinite(value)) return value;
  r.fail(Reader::invalid_value_message("a number beyond the 32-bit float range", "a finite f32"));
  // The error is already recorded in the reader; this value only gives the function something to
  // return.
  return 1.0f;
}

// Fills settings in place, so members absent from the text keep what the caller's struct held.
// Unknown names go to other_members, which lets settings from a newer build survive a save by this
// one.
void read_machine_settings(json::Reader& r, MachineSettings& settings) {
  r.read_record(
      kMachineSpec,
      [&](std::size_t field) {
        switch (field) {
          case kDefaultMicKey:
            settings.default_mic_key = read_optional_text(r);
            break;
          case kDefaultMicSourceId:
            settings.default_mic_source_id = r.read_optional([&] { return r.read_u32(); });
            break;
          case kAecModeOverride:
            settings.aec_mode_override = read_aec_override(r);
            break;
          case kShowLiveCaptions:
            settings.show_live_captions = r.read_bool();
            break;
          case kDenoiseEnabled:
            settings.denoise_enabled = r.read_bool();
            break;
          case kLiveSpeakerNames:
            settings.live_speaker_names = r.read_bool();
            break;
          case kDebugLevel:
            settings.debug_level = read_debug_level(r);
            break;
          case kAsr:
            read_asr(r, settings.asr);
            break;
          case kAiProvider:
            // This gets the whole settings object, not just its member, because an unknown
            // provider text has to go to other_members.
            read_ai_provider(r, settings);
            break;
          case kUiZoom:
            settings.ui_zoom = read_finite_f32(r);
            break;
          case kCssTheme:
            settings.css_theme = read_optional_text(r);
            break;
          case kAppearance:
            // Unlike css_theme, this is read as required text and has no empty state.
            settings.appearance = r.read_string();
            break;
          case kShowTrayIcon:
            settings.show_tray_icon = r.read_bool();
            break;
          case kMinimizeOnClose:
            // Null stays distinct from false, so the file can say that no choice has been made
            // yet.
            settings.minimize_on_close = read_optional_bool(r);
            break;
          case kMcpEnabled:
            settings.mcp_enabled = r.read_bool();
            break;
          case kMcpPort:
            settings.mcp_port = r.read_u16();
            break;
          case kMcpAllowWrite:
            settings.mcp_allow_write = r.read_bool();
            break;
          case kNerdMode:
            settings.nerd_mode = r.read_bool();
            break;
          case kRecordHotkey:
            settings.record_hotkey = read_optional_text(r);
            break;
          case kMeetingPrompt:
            read_meeting_prompt(r, settings.meeting_prompt);
            break;
        }
      },
      &settings.other_members);
}

// Writes the members in a fixed order that the tests compare as exact text. Known members are
// written even when they hold defaults, except ai_provider, which appears only when set.
void write_machine_settings(json::Writer& w, const MachineSettings& settings) {
  w.begin_object();
  w.member("default_mic_key", settings.default_mic_key);
  w.member("default_mic_source_id", settings.default_mic_source_id);
  w.member("aec_mode_override", aec_override_text(settings.aec_mode_override));
  w.member("show_live_captions", settings.show_live_captions);
  w.member("denoise_enabled", settings.denoise_enabled);
  w.member("live_speaker_names", settings.live_speaker_names);
  w.member("debug_level", debug_level_text(settings.debug_level));
  w.key("asr");
  write_asr(w, settings.asr);
  if (settings.ai_provider) {
    w.key(kAiProviderKey);
    // The first test asks whether the member is set at all, this one whether it names a provider.
    // An explicit null must be written as null, or the next read would take it as not set.
    if (*settings.ai_provider) {
      w.write_string(provider_kind_text(**settings.ai_provider));
    } else {
      w.write_null();
    }
  }
  w.member("ui_zoom", settings.ui_zoom);
  w.member("css_theme", settings.css_theme);
  w.member("appearance", settings.appearance);
  w.member("show_tray_icon", settings.show_tray_icon);
  w.member("minimize_on_close", settings.minimize_on_close);
  w.member("mcp_enabled", settings.mcp_enabled);
  w.member("mcp_port", settings.mcp_port);
  w.member("mcp_allow_write", settings.mcp_allow_write);
  w.member("nerd_mode", settings.nerd_mode);
  w.member("record_hotkey", settings.record_hotkey);
  w.key("meeting_prompt");
  write_meeting_prompt(w, settings.meeting_prompt);
  // A kept provider text stands in for a member this build could not read;
  // once the machine has a provider of its own the kept text must not appear
  // a second time under the same name.
  if (settings.ai_provider && settings.other_members.contains(kAiProviderKey)) {
    // The settings are const, so the stale text is removed from a copy. Writing both would give a
    // file that the reader refuses as a duplicate field.
    JsonValue::Object kept = settings.other_members;
    kept.erase(std::string(kAiProviderKey));
    w.write_other_members(kept);
  } else {
    w.write_other_members(settings.other_members);
  }
  w.end_object();
}

json::Result<MachineSettings> decode_machine_settings(std::string_view bytes) {
  return json::read_json_record<MachineSettings>(bytes, read_machine_settings);
}

json::Result<std::string> serialize_machine_settings(const MachineSettings& settings) {
  return json::write_json_pretty(settings, write_machine_settings);
}

// Uses the same writer as the file form, so the two differ in layout only and not in members or
// order.
json::Result<std::string> serialize_machine_settings_view(const MachineSettings& settings) {
  return json::write_json_compact(settings, write_machine_settings);
}

std::expected<MachinePatch, std::string> machine_patch_from_value(const json::JsonValue& value) {
  // This check comes first because read_patch passes read_record no place for unknown members, so
  // a misspelled name would otherwise be ignored and the caller would take the patch as applied.
  // Values that are not objects pass through here: a list of 18 is read by position, and a string
  // is refused by the next call.
  if (auto unknown = first_unknown_member(value, kPatchFields))
    return std::unexpected(std::move(*unknown));
  auto patch = json::read_value_record<MachinePatch>(value, read_patch);
  if (!patch) return std::unexpected(std::move(patch.error().message));
  return std::move(*patch);
}

}  // namespace tamsu::records
