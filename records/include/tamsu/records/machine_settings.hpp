// One computer's own settings (`MachineSettings`): microphone, echo
// cancellation, captions, speech model and live Whisper tuning, an AI
// provider override, appearance, tray and close behaviour, the MCP server,
// the record hot-key and the meeting prompt. Machines that share a profile
// folder keep one file each; older profiles kept the same record inside
// `settings.json` (settings.hpp). Also `MachinePatch`, the change the
// interface sends.
//
// Members this build does not know are kept (top level and inside `asr`) and
// written back after the known ones, in ascending name order, so a newer
// build's choices survive a save here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/provider_kind.hpp"

namespace tamsu::records {

enum class AecOverride : std::uint8_t { Auto, Always, Never };
enum class DebugLevel : std::uint8_t { Off, Basic, Full };

inline constexpr std::array<std::string_view, 3> kAecOverrideTexts = {"auto", "always", "never"};
inline constexpr std::array<std::string_view, 3> kDebugLevelTexts = {"off", "basic", "full"};

std::string_view aec_override_text(AecOverride mode);
std::string_view debug_level_text(DebugLevel level);

// Stored as given; the live engine bounds the values when a recording starts.
struct WhisperTune {
  std::optional<std::string> language;
  std::uint32_t window_cap_s = 30;
  // 0: automatic.
  std::uint32_t threads = 0;
  std::optional<std::vector<std::int64_t>> hop_ladder_ms;
  bool operator==(const WhisperTune&) const = default;
};

struct AsrSettings {
  // Model catalogue id of the active speech model; none: the default model.
  std::optional<std::string> active;
  WhisperTune whisper;
  json::JsonValue::Object other_members;
  bool operator==(const AsrSettings&) const = default;
};

struct MeetingPrompt {
  bool enabled = true;
  // Unix seconds until which the prompt stays quiet.
  std::optional<std::uint64_t> snooze_until;
  bool stop_enabled = true;
  bool operator==(const MeetingPrompt&) const = default;
};

// This machine's override of the profile's AI provider, in three states:
// not set (the outer optional is empty: follow the profile), no provider (an
// empty inner optional, stored as null) or a kind.
using AiProviderChoice = std::optional<std::optional<ProviderKind>>;

inline constexpr std::string_view kDefaultRecordHotkey = "Control+Alt+R";
inline constexpr std::uint16_t kDefaultMcpPort = 32479;

struct MachineSettings {
  std::optional<std::string> default_mic_key;
  std::optional<std::uint32_t> default_mic_source_id;
  AecOverride aec_mode_override = AecOverride::Auto;
  bool show_live_captions = true;
  bool denoise_enabled = false;
  bool live_speaker_names = true;
  DebugLevel debug_level = DebugLevel::Off;
  AsrSettings asr;
  AiProviderChoice ai_provider;
  float ui_zoom = 1.0f;
  std::optional<std::string> css_theme;
  std::string appearance = "system";
  bool show_tray_icon = true;
  // none: ask the user on every close.
  std::optional<bool> minimize_on_close;
  bool mcp_enabled = false;
  std::uint16_t mcp_port = kDefaultMcpPort;
  bool mcp_allow_write = false;
  bool nerd_mode = false;
  // none: no hot-key.
  std::optional<std::string> record_hotkey = std::string(kDefaultRecordHotkey);
  MeetingPrompt meeting_prompt;
  json::JsonValue::Object other_members;
  bool operator==(const MachineSettings&) const = default;
};

// The enumerations as stored: the text exactly, or the one-member object
// whose key is the text and whose value is null.
AecOverride read_aec_override(json::Reader& r);
DebugLevel read_debug_level(json::Reader& r);

// A 32-bit float that must stay finite: a number beyond the float range is
// refused, since the writer has no text for it and would leave a file that
// no longer reads.
float read_finite_f32(json::Reader& r);

// An object only (it keeps unknown members). An `ai_provider` text that names
// no provider kind leaves the member not set and is kept among the unknown
// members under its own name, so a newer build's provider survives a save.
void read_machine_settings(json::Reader& r, MachineSettings& settings);
// The members in declaration order, then the kept ones by name.
void write_machine_settings(json::Writer& w, const MachineSettings& settings);

// A whole document holding one object; only white space may follow it.
[[nodiscard]] json::Result<MachineSettings> decode_machine_settings(std::string_view bytes);
// The file form (two-space indentation) and the interface's compact form.
[[nodiscard]] json::Result<std::string> serialize_machine_settings(const MachineSettings& settings);
[[nodiscard]] json::Result<std::string> serialize_machine_settings_view(
    const MachineSettings& settings);

// The `patch` argument of update_machine_settings: 18 members, all optional;
// no `default_mic_key` and no `ai_provider`. Outer optional empty: no change.
// Only the four members of the form optional<optional<T>> tell null (clear)
// apart from absence; for the others null is no change.
struct MachinePatch {
  std::optional<std::optional<std::uint32_t>> default_mic_source_id;
  std::optional<AecOverride> aec_mode_override;
  std::optional<bool> show_live_captions;
  std::optional<bool> live_speaker_names;
  // Replaces the section; members missing inside take their defaults.
  std::optional<AsrSettings> asr;
  std::optional<bool> denoise_enabled;
  std::optional<DebugLevel> debug_level;
  std::optional<float> ui_zoom;
  std::optional<std::optional<std::string>> css_theme;
  std::optional<std::string> appearance;
  std::optional<bool> show_tray_icon;
  // null returns the choice to asking on every close.
  std::optional<std::optional<bool>> minimize_on_close;
  std::optional<bool> mcp_enabled;
  std::optional<std::uint16_t> mcp_port;
  std::optional<bool> mcp_allow_write;
  std::optional<MeetingPrompt> meeting_prompt;
  std::optional<std::optional<std::string>> record_hotkey;
  std::optional<bool> nerd_mode;
  bool operator==(const MachinePatch&) const = default;
};

// An object (a member outside the 18 is refused as an unknown field) or the
// list of exactly the 18 values in declaration order. Fails with the JSON
// reader's message; nothing of a refused patch applies.
[[nodiscard]] std::expected<MachinePatch, std::string> machine_patch_from_value(
    const json::JsonValue& value);

}  // namespace tamsu::records
