/*
 * Pins the settings and bootstrap formats by comparing exact text, both for what is written and
 * for the errors given on bad input. The read and read_error helpers turn a parse into a plain
 * value or a string, which keeps the tables short. Most cases parse a small JSON text, write it
 * again and compare bytes, while the patch cases also apply the result and check which members
 * stayed as they were. Only one case goes through a file on disk.
 */
#include "tamsu/records/settings.hpp"

#include <gtest/gtest.h>

#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::records {
namespace {

// The exact file for untouched settings. The update address and the two per-machine maps are
// absent because unset or empty ones are not written, and there is no newline after the closing
// brace. A changed default or a new key that is always written has to be reflected here.
constexpr std::string_view kDefaultsFile =
    "{\n"
    "  \"schema_version\": 5,\n"
    "  \"default_summary_provider\": null,\n"
    "  \"default_summary_prompt_id\": null,\n"
    "  \"user_display_name\": null,\n"
    "  \"nav_order\": [],\n"
    "  \"auto_update_check\": true,\n"
    "  \"voice_match_tolerance\": 65,\n"
    "  \"reminder_lead_seconds\": 60\n"
    "}";

// Records a failure but still returns default settings, so a test that calls it goes on to its
// later checks instead of reading an empty result.
Settings read(std::string_view text) {
  auto settings = deserialize_settings(text);
  EXPECT_TRUE(settings) << settings.error().to_string();
  return settings ? *settings : Settings{};
}

// Returns "ok" for a successful parse, so one expected string per table row can stand for either
// outcome.
std::string read_error(std::string_view text) {
  auto settings = deserialize_settings(text);
  return settings ? "ok" : settings.error().to_string();
}

// Checks the defaults in both directions, then once more through a real file, to show that saving
// adds or changes no byte compared with the in-memory text.
TEST(Settings, EmptyObjectReadsAsTheDefaultsAndWritesGoldenBytes) {
  Settings settings = read("{}");
  EXPECT_EQ(settings, Settings{});
  EXPECT_EQ(*serialize_settings_pretty(settings), kDefaultsFile);

  testing::TempDir dir;
  ASSERT_TRUE(serialize_settings_file(settings, dir / "settings.json"));
  auto bytes = syncsafe::read_to_string_retrying(dir / "settings.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kDefaultsFile);
}

// Unknown keys are sorted at each depth: "alpha" comes before "zeta", and inside it "x" before
// "y". The list under "x" keeps its order, since only object keys are sorted. The version stays
// first even though "alpha" would sort ahead of it, and the known keys follow in their fixed
// order.
TEST(Settings, UnknownKeysComeBackSortedRightAfterTheVersion) {
  Settings settings =
      read(R"({"zeta": {"y": 1, "x": [1, {"b": 2, "a": 1}]}, "schema_version": 5, "alpha": 7})");
  EXPECT_EQ(*serialize_settings_pretty(settings),
            "{\n"
            "  \"schema_version\": 5,\n"
            "  \"alpha\": 7,\n"
            "  \"zeta\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": 1,\n"
            "        \"b\": 2\n"
            "      }\n"
            "    ],\n"
            "    \"y\": 1\n"
            "  },\n"
            "  \"default_summary_provider\": null,\n"
            "  \"default_summary_prompt_id\": null,\n"
            "  \"user_display_name\": null,\n"
            "  \"nav_order\": [],\n"
            "  \"auto_update_check\": true,\n"
            "  \"voice_match_tolerance\": 65,\n"
            "  \"reminder_lead_seconds\": 60\n"
            "}");
}

// The second key is refused as soon as its name has been read. Two spaces plus the 19 characters
// of the quoted key end at column 21, so the position points at the key and not at its value.
TEST(Settings, DuplicateKnownKeyNamesTheKeyAndItsPosition) {
  EXPECT_EQ(read_error("{\n  \"user_display_name\": \"A\",\n  \"user_display_name\": \"B\"\n}"),
            "duplicate field `user_display_name` at line 3 column 21");
}

// Each older key has to land in the legacy group, not among the unrecognised members, from where
// it would be written back. The final comparison with the defaults file shows both: nothing from
// this input reaches the output.
TEST(Settings, EarlierLayoutKeysAreReadButNeverWritten) {
  Settings settings = read(R"({"ui_zoom": 1.25, "mcp_port": 4000, "debug_level": {"full": null},
      "aec_mode_override": "never", "whisper_model_path": "/m/ggml-base.bin", "live_hop_ladder_ms": [500, 1000],
      "default_mic_source_id": 77, "mcp_enabled": true, "denoise_enabled": true, "mcp_allow_write": true})");
  LegacyMachineKeys expected;
  // 1.25 is exactly representable as a float, so comparing for equality is sound here. The debug
  // level is given as an object with a null value, another accepted spelling of a plain variant
  // name.
  expected.ui_zoom = 1.25f;
  expected.mcp_port = 4000;
  expected.debug_level = DebugLevel::Full;
  expected.aec_mode_override = AecOverride::Never;
  expected.whisper_model_path = "/m/ggml-base.bin";
  expected.live_hop_ladder_ms = std::vector<std::int64_t>{500, 1000};
  expected.default_mic_source_id = 77;
  expected.mcp_enabled = expected.denoise_enabled = expected.mcp_allow_write = true;
  EXPECT_EQ(settings.legacy, expected);
  EXPECT_EQ(*serialize_settings_pretty(settings), kDefaultsFile);
}

// Each row is a single member, wrapped in braces by the loop, so reported columns count from that
// added brace.
TEST(Settings, MemberForms) {
  struct Case {
    std::string member;
    std::string result;
  };
  // Null suits members that can be unset, such as the display name, but not a boolean or a list.
  // Columns mark the last character read: in the first row the brace, the quoted key of 19
  // characters, the colon, the space and "null" add up to 26. Variant names are matched by exact
  // case, so "Groq" fails where "groq" passes, and the same holds for "AUTO" inside a machine
  // entry.
  const Case cases[] = {
      {R"("auto_update_check": null)",
       "invalid type: null, expected a boolean at line 1 column 26"},
      {R"("user_display_name": null)", "ok"},
      {R"("nav_order": null)", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"("default_summary_provider": "Groq")",
       "unknown variant `Groq`, expected one of `groq`, `openai`, `anthropic`, `lm_studio`, "
       "`ollama`, "
       "`tamsu_gateway`, `local` at line 1 column 35"},
      {R"("default_summary_provider": "groq")", "ok"},
      {R"("default_summary_provider": {"groq": null})", "ok"},
      {R"("voice_match_tolerance": 255)", "ok"},
      {R"("voice_match_tolerance": 256)",
       "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {R"("voice_match_tolerance": -1)",
       "invalid value: integer `-1`, expected u8 at line 1 column 28"},
      {R"("voice_match_tolerance": 6.5)",
       "invalid type: floating point `6.5`, expected u8 at line 1 column 29"},
      {R"("debug_level": 1)", "expected value at line 1 column 17"},
      {R"("mcp_port": 65536)", "invalid value: integer `65536`, expected u16 at line 1 column 18"},
      {R"("machines": {"pc": {"aec_mode_override": "AUTO"}})",
       "unknown variant `AUTO`, expected one of `auto`, `always`, `never` at line 1 column 48"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error("{" + c.member + "}"), c.result) << c.member;
  EXPECT_EQ(read_error("[]"),
            "invalid type: sequence, expected struct Settings at line 1 column 0");
  // The object spelling has to give the same provider as the plain string; the "ok" in the table
  // above shows only that it parses.
  EXPECT_EQ(read(R"({"default_summary_provider": {"groq": null}})").default_summary_provider,
            ProviderKind::Groq);
}

// "pc" appears twice in both maps, and the second entry must replace the first whole. So nerd_mode
// is false again and "at" is gone from the captions value, rather than the two entries being
// merged.
TEST(Settings, MachineMapsKeepTheLaterEntryAndTheirValues) {
  Settings settings = read(R"({
    "machines": {"pc": {"nerd_mode": true}, "pc": {"css_theme": "dark"}, "laptop": {}},
    "live_captions_by_machine": {"pc": {"choice": "off", "at": 3}, "pc": {"choice": "on"}}
  })");
  ASSERT_EQ(settings.machines.size(), 2u);
  EXPECT_FALSE(settings.machines.at("pc").nerd_mode);
  EXPECT_EQ(settings.machines.at("pc").css_theme, "dark");
  EXPECT_EQ(*settings.live_captions_by_machine.at("pc").find("choice")->as_string(), "on");

  std::string compact = *serialize_settings(settings);
  EXPECT_TRUE(compact.starts_with(R"({"schema_version":5,"default_summary_provider":null,)"))
      << compact;
  // Hosts are written in sorted order, so "laptop" comes before "pc" although it was read last.
  // Its entry was empty in the input but is written with its members, starting with
  // default_mic_key.
  EXPECT_NE(
      compact.find(R"("reminder_lead_seconds":60,"machines":{"laptop":{"default_mic_key":null,)"),
      std::string::npos);
  EXPECT_TRUE(compact.ends_with(R"("live_captions_by_machine":{"pc":{"choice":"on"}}})"))
      << compact;
  // The compact form loses nothing that matters for equality: reading it back gives the same
  // settings, per-machine maps included.
  EXPECT_EQ(read(compact), settings);
}

// A quote in the machine name must come out escaped. The zoom is a float, and 0.7 has to be
// written in its short form, not as the longer digits it would show when widened to a double.
TEST(Settings, MachinePayloadIsCompact) {
  MachineSettings machine;
  machine.ui_zoom = 0.7f;
  std::string payload = *serialize_machine_settings_payload("office \"pc\"", machine);
  EXPECT_TRUE(
      payload.starts_with(R"({"machine":"office \"pc\"","settings":{"default_mic_key":null,)"))
      << payload;
  EXPECT_NE(payload.find(R"("ui_zoom":0.7,)"), std::string::npos) << payload;
}

// First the patches that must be refused, then what null and real values do to settings that
// already hold data.
TEST(SettingsPatch, ReadingAndApplying) {
  struct Case {
    json::JsonValue value;
    std::string error;
  };
  // The first row guards against misspelled names being ignored; its message lists the accepted
  // names in table order. The number rows cover both ends of the range and a fraction. The
  // messages carry no line or column, because the input is a value and not text. The last row
  // shows that a patch has to be an object.
  const Case refused[] = {
      {json::JsonValue::Object{{"userDisplayName", "A"}},
       "unknown field `userDisplayName`, expected one of `default_summary_prompt_id`, "
       "`user_display_name`, "
       "`nav_order`, `auto_update_check`, `voice_match_tolerance`, `update_check_url`"},
      {json::JsonValue::Object{{"voice_match_tolerance", 256}},
       "invalid value: integer `256`, expected u8"},
      {json::JsonValue::Object{{"voice_match_tolerance", -1}},
       "invalid value: integer `-1`, expected u8"},
      {json::JsonValue::Object{{"voice_match_tolerance", 1.5}},
       "invalid type: floating point `1.5`, expected u8"},
      {json::JsonValue::Object{{"nav_order", "a"}},
       "invalid type: string \"a\", expected a sequence"},
      {true, "invalid type: boolean `true`, expected struct SettingsPatch"},
  };
  for (const Case& c : refused) {
    auto patch = settings_patch_from_value(c.value);
    EXPECT_EQ(patch ? "ok" : patch.error(), c.error);
  }

  // The unknown key and the machine entry are there to prove that patching leaves alone what a
  // patch cannot name.
  Settings settings = read(R"({"user_display_name": "Ann", "nav_order": ["a", "b"], "kept": 1,
                               "machines": {"pc": {}}, "default_summary_prompt_id": "p1"})");
  Settings before = settings;
  // The same null means two things: it clears the display name, which can be unset, but leaves the
  // list and the flag as they were. The prompt id is absent from the patch and stays "p1".
  auto nulls = settings_patch_from_value(json::JsonValue::Object{
      {"user_display_name", nullptr}, {"nav_order", nullptr}, {"auto_update_check", nullptr}});
  ASSERT_TRUE(nulls) << nulls.error();
  apply_settings_patch(settings, *nulls);
  EXPECT_EQ(settings.user_display_name, std::nullopt);
  EXPECT_EQ(settings.nav_order, before.nav_order);
  EXPECT_TRUE(settings.auto_update_check);
  EXPECT_EQ(settings.default_summary_prompt_id, "p1");

  auto values =
      settings_patch_from_value(json::JsonValue::Object{{"nav_order", json::JsonValue::List{}},
                                                        {"voice_match_tolerance", 255},
                                                        {"auto_update_check", false},
                                                        {"default_summary_prompt_id", "p2"}});
  ASSERT_TRUE(values) << values.error();
  // An empty list and false are real values and must be applied. A check on the content instead of
  // on presence would skip exactly these two.
  apply_settings_patch(settings, *values);
  EXPECT_TRUE(settings.nav_order.empty());
  EXPECT_EQ(settings.voice_match_tolerance, 255);
  EXPECT_FALSE(settings.auto_update_check);
  EXPECT_EQ(settings.default_summary_prompt_id, "p2");
  EXPECT_EQ(settings.unrecognised, before.unrecognised);
  EXPECT_EQ(settings.machines, before.machines);
}

// The path comes back unchanged, and the written form is indented like the settings file, with the
// version first.
TEST(Bootstrap, RoundTripAndReading) {
  Bootstrap bootstrap{1, "/home/ann/Tamsu"};
  auto bytes = serialize_bootstrap(bootstrap);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"schema_version\": 1,\n  \"profile_dir\": \"/home/ann/Tamsu\"\n}");
  EXPECT_EQ(deserialize_bootstrap(*bytes), bootstrap);

  struct Case {
    std::string text;
    std::string result;
  };
  // An unknown key and a higher version are accepted. A missing key is only known at the closing
  // brace, hence column 21, the brace itself. Text after a complete object is an error at its
  // first character, the x in column 44, not at the space before it.
  const Case cases[] = {
      {R"({"schema_version": 7, "profile_dir": "/p", "extra": [1]})", "/p"},
      {R"({"schema_version": 1})", "missing field `profile_dir` at line 1 column 21"},
      {R"({"schema_version": 1, "profile_dir": "/p"} x)",
       "trailing characters at line 1 column 44"},
      {R"("x")", "invalid type: string \"x\", expected struct Bootstrap at line 1 column 3"},
  };
  // Puts either the folder or the error into one string, so that accepted and refused inputs share
  // a table.
  for (const Case& c : cases) {
    auto read_back = deserialize_bootstrap(c.text);
    EXPECT_EQ(read_back ? read_back->profile_dir : read_back.error().to_string(), c.result)
        << c.text;
  }
}

// Follows the address through its life: read and written directly after auto_update_check, then
// cleared by a null patch, after which the key is absent again and not written as null.
TEST(Settings, TheUpdateAddressIsWrittenOnlyOnceSetAndClearsOnNull) {
  Settings settings = read(R"({"update_check_url": "https://example.org/latest.json"})");
  EXPECT_EQ(settings.update_check_url, "https://example.org/latest.json");
  auto bytes = serialize_settings_pretty(settings);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("  \"auto_update_check\": true,\n"
                        "  \"update_check_url\": \"https://example.org/latest.json\",\n"),
            std::string::npos)
      << *bytes;

  auto cleared = settings_patch_from_value(json::JsonValue::Object{{"update_check_url", nullptr}});
  ASSERT_TRUE(cleared) << cleared.error();
  apply_settings_patch(settings, *cleared);
  EXPECT_FALSE(settings.update_check_url);
  bytes = serialize_settings_pretty(settings);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("update_check_url"), std::string::npos);
}

}  // namespace
}  // namespace tamsu::records
