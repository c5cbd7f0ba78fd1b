/*
 * Fixes the exact JSON of machine settings, the error texts for refused input, and what each patch
 * member does for absence, null and a value. Most settings tests decode a small text, write it
 * again with the compact form and look for fragments, so a change in member order or defaults
 * shows up here. The patch tests run a table with one row for each member and then check list
 * forms and refusals.
 */
#include "tamsu/records/machine_settings.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace tamsu::records {
namespace {

// A failed decode is recorded as a test failure and defaults are returned, so the calling test
// goes on and may report further mismatches.
MachineSettings decode(std::string_view text) {
  auto settings = decode_machine_settings(text);
  EXPECT_TRUE(settings) << settings.error().to_string();
  return settings ? *settings : MachineSettings{};
}

std::string view(const MachineSettings& settings) {
  return *serialize_machine_settings_view(settings);
}

TEST(MachineSettings, EmptyObjectGivesTheDefaultsInTheFileForm) {
  MachineSettings settings = decode("{}");
  EXPECT_EQ(settings, MachineSettings{});
  // ai_provider is missing from this text on purpose: an unset provider is not written, while
  // other empty members appear as null.
  EXPECT_EQ(*serialize_machine_settings(settings),
            "{\n"
            "  \"default_mic_key\": null,\n"
            "  \"default_mic_source_id\": null,\n"
            "  \"aec_mode_override\": \"auto\",\n"
            "  \"show_live_captions\": true,\n"
            "  \"denoise_enabled\": false,\n"
            "  \"live_speaker_names\": true,\n"
            "  \"debug_level\": \"off\",\n"
            "  \"asr\": {\n"
            "    \"active\": null,\n"
            "    \"whisper\": {\n"
            "      \"language\": null,\n"
            "      \"window_cap_s\": 30,\n"
            "      \"threads\": 0,\n"
            "      \"hop_ladder_ms\": null\n"
            "    }\n"
            "  },\n"
            "  \"ui_zoom\": 1.0,\n"
            "  \"css_theme\": null,\n"
            "  \"appearance\": \"system\",\n"
            "  \"show_tray_icon\": true,\n"
            "  \"minimize_on_close\": null,\n"
            "  \"mcp_enabled\": false,\n"
            "  \"mcp_port\": 32479,\n"
            "  \"mcp_allow_write\": false,\n"
            "  \"nerd_mode\": false,\n"
            "  \"record_hotkey\": \"Control+Alt+R\",\n"
            "  \"meeting_prompt\": {\n"
            "    \"enabled\": true,\n"
            "    \"snooze_until\": null,\n"
            "    \"stop_enabled\": true\n"
            "  }\n"
            "}");
}

TEST(MachineSettings, NullHotkeyIsNoHotkeyAndAbsentIsTheDefault) {
  // Null overrides the default hotkey and must also be written as null. If it were left out, the
  // next read would bring Control+Alt+R back.
  EXPECT_EQ(decode(R"({"record_hotkey": null})").record_hotkey, std::nullopt);
  EXPECT_NE(view(decode(R"({"record_hotkey": null})")).find(R"("record_hotkey":null)"),
            std::string::npos);
  EXPECT_EQ(decode("{}").record_hotkey, "Control+Alt+R");
}

TEST(MachineSettings, AiProviderKeepsItsThreeStatesAndUnknownTexts) {
  EXPECT_EQ(decode("{}").ai_provider, std::nullopt);
  EXPECT_EQ(view(decode("{}")).find("ai_provider"), std::string::npos);

  MachineSettings none = decode(R"({"ai_provider": null})");
  // The outer optional must be filled before the next line may look inside it, hence the assertion
  // that stops the test.
  ASSERT_TRUE(none.ai_provider.has_value());
  EXPECT_EQ(*none.ai_provider, std::nullopt);
  EXPECT_NE(view(none).find(
                R"("asr":{"active":null,"whisper":{"language":null,"window_cap_s":30,"threads":0,)"
                R"("hop_ladder_ms":null}},"ai_provider":null,"ui_zoom":1.0)"),
            std::string::npos);

  MachineSettings groq = decode(R"({"ai_provider": "groq"})");
  // The expected value is spelled with both optional layers, so the comparison covers the outer
  // state as well as the provider.
  EXPECT_EQ(groq.ai_provider, std::optional<std::optional<ProviderKind>>(ProviderKind::Groq));

  // A provider of a newer build reads as not set and is written back as it
  // came, among the kept members.
  MachineSettings newer = decode(R"({"ai_provider": "mistral", "zz": 1})");
  EXPECT_EQ(newer.ai_provider, std::nullopt);
  std::string written = view(newer);
  EXPECT_TRUE(written.ends_with(R"("stop_enabled":true},"ai_provider":"mistral","zz":1})"))
      << written;
  // Reading the written text again gives an equal object, kept members included, so repeated saves
  // by this build do not wear the unknown provider away.
  EXPECT_EQ(decode(written), newer);

  // Once this machine chooses a provider, the kept text must not come out as
  // a second member of the same name.
  newer.ai_provider = std::optional<ProviderKind>(ProviderKind::Local);
  written = view(newer);
  EXPECT_EQ(written.find("mistral"), std::string::npos) << written;
  // A second ai_provider member would make this decode fail as a duplicate field, so the check
  // also proves that the name was written once.
  EXPECT_EQ(decode(written).ai_provider, newer.ai_provider);
}

// Unknown members are placed at four levels: the top level and asr keep theirs, whisper and
// meeting_prompt do not. Kept members come back sorted by name, so "beta" before "alpha" in the
// input is written the other way round, and the object under "zeta" is sorted too.
TEST(MachineSettings, UnknownMembersSurviveWhereTheRecordKeepsThem) {
  MachineSettings settings = decode(R"({
    "zeta": {"b": 1, "a": [true]},
    "asr": {"active": "parakeet", "beta": 2, "alpha": "x", "whisper": {"gone": 1, "threads": 4}},
    "meeting_prompt": {"gone_too": 1, "enabled": false},
    "alpha": null
  })");
  EXPECT_EQ(settings.asr.active, "parakeet");
  EXPECT_EQ(settings.asr.whisper.threads, 4u);
  EXPECT_FALSE(settings.meeting_prompt.enabled);
  std::string written = view(settings);
  EXPECT_NE(written.find(R"("hop_ladder_ms":null},"alpha":"x","beta":2},"ui_zoom")"),
            std::string::npos)
      << written;
  EXPECT_TRUE(written.ends_with(R"("stop_enabled":true},"alpha":null,"zeta":{"a":[true],"b":1}})"))
      << written;
  // One search covers both dropped names, since "gone_too" contains "gone".
  EXPECT_EQ(written.find("gone"), std::string::npos);
}

// Lists are matched to fields by position, so this test breaks if the whisper or prompt field
// tables are reordered. The 1800 lands in snooze_until and the last false in stop_enabled.
TEST(MachineSettings, SectionsAcceptTheirListForms) {
  MachineSettings settings = decode(
      R"({"asr": {"whisper": ["en", 5, 2, [2000, 1000]]}, "meeting_prompt": [false, 1800, false]})");
  EXPECT_EQ(settings.asr.whisper, (WhisperTune{"en", 5, 2, std::vector<std::int64_t>{2000, 1000}}));
  EXPECT_EQ(settings.meeting_prompt, (MeetingPrompt{false, 1800, false}));
}

TEST(MachineSettings, RefusedValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mostly point at the last character of the refused part. In the first
  // case the opening brace, the quoted name, the colon and the space fill 22 columns, and "Auto"
  // with its quotes ends at column 28. That case also shows that the enum texts are
  // case-sensitive.
  const Case cases[] = {
      {R"({"aec_mode_override": "Auto"})",
       "unknown variant `Auto`, expected one of `auto`, `always`, `never` at line 1 column 28"},
      {R"({"debug_level": "verbose"})",
       "unknown variant `verbose`, expected one of `off`, `basic`, `full` at line 1 column 25"},
      {R"({"mcp_port": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 18"},
      {R"({"asr": {"whisper": {"threads": -1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"asr": {"whisper": {"window_cap_s": 1.5}}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"show_live_captions": null})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"ui_zoom": 1e39})",
       "invalid value: a number beyond the 32-bit float range, expected a finite f32 at line 1 "
       "column 17"},
      {R"({"nerd_mode": true, "nerd_mode": false})",
       "duplicate field `nerd_mode` at line 1 column 31"},
      {"[]", "invalid type: sequence, expected struct MachineSettings at line 1 column 0"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto settings = decode_machine_settings(c.text);
    // An input that is wrongly accepted yields "ok", which matches no expected error, so it fails
    // here with its text shown.
    EXPECT_EQ(settings ? "ok" : settings.error().to_string(), c.error) << c.text;
  }
}

// What a patch does to one member: leave it, clear it, or set it.
enum class Effect { NoChange, Clear, Set };

// Handles members with a single optional, which cannot express clearing: an empty one always means
// no change.
template <class T>
Effect effect_of(const std::optional<T>& member) {
  return member ? Effect::Set : Effect::NoChange;
}
// Overload resolution prefers this more specialised form for a nested optional. A member changed
// from one form to the other in MachinePatch therefore switches overload by itself, and its
// null_clears entry must follow.
template <class T>
Effect effect_of(const std::optional<std::optional<T>>& member) {
  if (!member) return Effect::NoChange;
  return *member ? Effect::Set : Effect::Clear;
}

// Each row gives a member name, a valid value, a way to read the member's effect, and whether null
// clears it. Null clears default_mic_source_id, css_theme, minimize_on_close and record_hotkey;
// for the other members it is the same as leaving them out.
TEST(MachinePatch, EveryMemberForNullAbsenceAndAValue) {
  struct Row {
    const char* member;
    json::JsonValue value;
    std::function<Effect(const MachinePatch&)> effect;
    bool null_clears;
  };
  json::JsonValue::Object asr{{"active", "x"}};
  json::JsonValue::Object prompt{{"enabled", false}};
  const Row rows[] = {
      {"default_mic_source_id", 42,
       [](const MachinePatch& p) { return effect_of(p.default_mic_source_id); }, true},
      {"aec_mode_override", "never",
       [](const MachinePatch& p) { return effect_of(p.aec_mode_override); }, false},
      {"show_live_captions", false,
       [](const MachinePatch& p) { return effect_of(p.show_live_captions); }, false},
      {"live_speaker_names", false,
       [](const MachinePatch& p) { return effect_of(p.live_speaker_names); }, false},
      {"asr", asr, [](const MachinePatch& p) { return effect_of(p.asr); }, false},
      {"denoise_enabled", true, [](const MachinePatch& p) { return effect_of(p.denoise_enabled); },
       false},
      {"debug_level", "full", [](const MachinePatch& p) { return effect_of(p.debug_level); },
       false},
      {"ui_zoom", 1.25, [](const MachinePatch& p) { return effect_of(p.ui_zoom); }, false},
      {"css_theme", "dark", [](const MachinePatch& p) { return effect_of(p.css_theme); }, true},
      {"appearance", "dark", [](const MachinePatch& p) { return effect_of(p.appearance); }, false},
      {"show_tray_icon", false, [](const MachinePatch& p) { return effect_of(p.show_tray_icon); },
       false},
      {"minimize_on_close", true,
       [](const MachinePatch& p) { return effect_of(p.minimize_on_close); }, true},
      {"mcp_enabled", true, [](const MachinePatch& p) { return effect_of(p.mcp_enabled); }, false},
      {"mcp_port", 4000, [](const MachinePatch& p) { return effect_of(p.mcp_port); }, false},
      {"mcp_allow_write", true, [](const MachinePatch& p) { return effect_of(p.mcp_allow_write); },
       false},
      {"meeting_prompt", prompt, [](const MachinePatch& p) { return effect_of(p.meeting_prompt); },
       false},
      {"record_hotkey", "Super+R", [](const MachinePatch& p) { return effect_of(p.record_hotkey); },
       true},
      {"nerd_mode", true, [](const MachinePatch& p) { return effect_of(p.nerd_mode); }, false},
  };
  // Matches the number of entries in the patch field table, so a new patch member needs a row here
  // and a new count.
  ASSERT_EQ(std::size(rows), 18u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    auto absent = machine_patch_from_value(json::JsonValue::Object{});
    ASSERT_TRUE(absent);
    EXPECT_EQ(row.effect(*absent), Effect::NoChange);

    auto null = machine_patch_from_value(json::JsonValue::Object{{row.member, nullptr}});
    ASSERT_TRUE(null) << null.error();
    EXPECT_EQ(row.effect(*null), row.null_clears ? Effect::Clear : Effect::NoChange);
    // Nothing else moves.
    MachinePatch only = *null;
    // With null on a member that cannot be cleared, the whole patch must equal an empty one. With
    // null on a clearable member it must differ, because a filled outer optional is not equal to
    // an empty one.
    EXPECT_EQ(only == MachinePatch{}, !row.null_clears);

    auto value = machine_patch_from_value(json::JsonValue::Object{{row.member, row.value}});
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(row.effect(*value), Effect::Set);
  }
}

TEST(MachinePatch, ValuesAndRefusals) {
  auto patch = machine_patch_from_value(json::JsonValue::Object{
      {"ui_zoom", 3},
      {"asr", json::JsonValue::Object{{"active", "other"}}},
      {"meeting_prompt", json::JsonValue::Object{{"enabled", false}}},
  });
  ASSERT_TRUE(patch) << patch.error();
  // The whole number 3 is accepted for a float member, so clients need not send 3.0.
  EXPECT_EQ(patch->ui_zoom, 3.0f);
  // A section replaces the stored one whole: what it leaves out takes the
  // defaults.
  EXPECT_EQ(patch->asr->whisper, WhisperTune{});
  // Only enabled was given; the empty snooze_until and the true stop_enabled come from the
  // defaults of MeetingPrompt.
  EXPECT_EQ(patch->meeting_prompt, (MeetingPrompt{false, std::nullopt, true}));

  // A list must supply all 18 members in table order. Here the nulls fill the first 17 places and
  // index 17 sets nerd_mode.
  json::JsonValue::List eighteen(18, nullptr);
  eighteen[17] = true;
  auto listed = machine_patch_from_value(eighteen);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->nerd_mode, true);
  // Index 16 is record_hotkey, so a null in a list clears it just as a named null does.
  EXPECT_EQ(effect_of(listed->record_hotkey), Effect::Clear);

  struct Case {
    json::JsonValue value;
    std::string error;
  };
  // ai_provider is a valid settings member but not a patch member, so it is refused by name with
  // the full list of allowed ones. The remaining errors carry no line or column, because a patch
  // is read from a value already parsed and not from text.
  const Case cases[] = {
      {json::JsonValue::Object{{"ai_provider", "groq"}},
       "unknown field `ai_provider`, expected one of `default_mic_source_id`, `aec_mode_override`, "
       "`show_live_captions`, `live_speaker_names`, `asr`, `denoise_enabled`, `debug_level`, "
       "`ui_zoom`, "
       "`css_theme`, `appearance`, `show_tray_icon`, `minimize_on_close`, `mcp_enabled`, "
       "`mcp_port`, "
       "`mcp_allow_write`, `meeting_prompt`, `record_hotkey`, `nerd_mode`"},
      {json::JsonValue::List(17, nullptr),
       "invalid length 17, expected struct MachinePatch with 18 elements"},
      {"x", "invalid type: string \"x\", expected struct MachinePatch"},
      {json::JsonValue::Object{{"mcp_port", 70000}},
       "invalid value: integer `70000`, expected u16"},
      {json::JsonValue::Object{{"show_tray_icon", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
      {json::JsonValue::Object{{"ui_zoom", 1e300}},
       "invalid value: a number beyond the 32-bit float range, expected a finite f32"},
      {json::JsonValue::Object{{"asr", 1}},
       "invalid type: integer `1`, expected struct AsrSettings"},
  };
  for (const Case& c : cases) {
    auto refused = machine_patch_from_value(c.value);
    EXPECT_EQ(refused ? "ok" : refused.error(), c.error);
  }
}

}  // namespace
}  // namespace tamsu::records
