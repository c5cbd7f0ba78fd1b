/*
 * Checks how settings are loaded, derived and saved, using real files on disk. Tests typically
 * write a file, call the profile or command functions through the fixture's state, then look at
 * the returned record, the stored text, the captured log and the announced changes. The profile's
 * settings.json and the machine's own file are exercised together, because the machine's settings
 * come from its own file or, where that is missing or corrupt, are derived from settings.json. The
 * fixture's clock supplies the seconds in the names of corrupt copies.
 */
#include "tamsu/profile/settings_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/settings_testing.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using records::MachineSettings;
using records::ProviderKind;
using testing::patch_of;

// A profile for the machine "office pc's", whose space and apostrophe must be replaced to form a
// file name. Its state's listener writes to notified through a pointer to this object, so the
// fixture must not be moved.
struct SettingsStoreFixture : testing::SettingsProfile {
  std::vector<bool> notified;

  SettingsStoreFixture() : SettingsProfile("office pc's") {
    state->set_change_listener([this](bool machine) { notified.push_back(machine); });
  }
  fs::path settings() const { return state->settings_path(); }
  fs::path machine() const { return state->machine_settings_path(); }
  // Rebuilds the name given to a corrupt copy from the same clock the load uses. Whole seconds are
  // counted, so at 1000.7 seconds settings.json becomes settings.json.corrupt-1000.
  std::string corrupt_name(std::string_view file) const {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    return std::string(file) + ".corrupt-" + std::to_string(seconds);
  }
};

// A failed ASSERT_TRUE leaves only this helper: the test is marked as failed but goes on. Such
// checks need a function that returns void.
void write_file(const fs::path& path, std::string_view text) {
  ASSERT_TRUE(syncsafe::write_atomic(path, syncsafe::as_bytes(text)));
}

// On a failed read the error comes back as text in angle brackets, so a comparison fails with the
// reason in its message instead of stopping at an empty result.
std::string stored_text(const fs::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  return text ? *text : "<" + text.error().display() + ">";
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsStore, LoadingSettingsJson) {
  {
    SettingsStoreFixture f;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Missing);
    EXPECT_EQ(load.settings, records::Settings{});
    EXPECT_FALSE(fs::exists(f.settings()));
  }
  {
    SettingsStoreFixture f;
    write_file(f.settings(), "  \n");
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Corrupt);
    EXPECT_EQ(load.settings, records::Settings{});
    EXPECT_EQ(files_in(f.dir.path()), std::vector<std::string>{f.corrupt_name("settings.json")});
    EXPECT_EQ(stored_text(f.dir / f.corrupt_name("settings.json")), "  \n");
    EXPECT_EQ(
        capture.count(
            "settings.json is unreadable (EOF while parsing a value at line 2 column 0); using "
            "defaults (old file kept as " +
            f.corrupt_name("settings.json") + ")"),
        1);
    // A save after it writes a fresh file.
    EXPECT_TRUE(update_settings(*f.state, {}));
    // The empty patch changes nothing, yet the save still writes settings.json anew, with the
    // defaults.
    EXPECT_EQ(records::deserialize_settings(stored_text(f.settings())), records::Settings{});
  }
  {
    SettingsStoreFixture f;
    write_file(f.settings(),
               R"({"schema_version": 3, "zeta": 1, "alpha": 2, "user_display_name": "Ann"})");
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Ok);
    // The record carries 5 though the file says 3; the two unknown members are counted in the log
    // and not rejected.
    EXPECT_EQ(load.settings.schema_version, 5u);
    EXPECT_EQ(load.settings.user_display_name, "Ann");
    EXPECT_EQ(capture.count(
                  "settings.json schema_version 3 -> 5: reconciled (new properties defaulted, 2 "
                  "unrecognised kept)"),
              1);
    EXPECT_EQ(capture.records()[0].level, log::Level::Info);
  }
  {
    SettingsStoreFixture f;
    const std::string newer =
        R"({"schema_version": 6, "user_display_name": "Ann", "future": [1, 2]})";
    write_file(f.settings(), newer);
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Newer);
    EXPECT_EQ(load.settings, records::Settings{});
    EXPECT_EQ(
        capture.count(
            "settings.json schema_version 6 is newer than this build's 5; using defaults without "
            "touching the file"),
        1);
    auto updated = update_settings(
        *f.state, patch_of<records::SettingsPatch>([](auto& p) { p.auto_update_check = false; }));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(),
              AppError::config("save settings: settings.json schema_version 6 is newer than this "
                               "build's 5; not overwriting it"));
    EXPECT_EQ(stored_text(f.settings()), newer);
    // No corrupt copy appears beside it: a newer file is valid and must stay under its own name
    // for the build that wrote it.
    EXPECT_EQ(files_in(f.dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(f.notified.empty());
  }
}

// Both loads fall within the same second of the fixture's clock and so want the same name. The
// second gets "-2" at the end, and the first copy keeps its text.
TEST(SettingsStore, CorruptCopiesAreNeverReplaced) {
  SettingsStoreFixture f;
  write_file(f.settings(), "{");
  (void)profile::load_settings_file(f.settings(), f.clock);
  write_file(f.settings(), "[]");
  profile::SettingsLoad second = profile::load_settings_file(f.settings(), f.clock);
  ASSERT_TRUE(second.corrupt_backup);
  EXPECT_EQ(second.corrupt_backup->filename(), f.corrupt_name("settings.json") + "-2");
  EXPECT_EQ(stored_text(f.dir / f.corrupt_name("settings.json")), "{");
  EXPECT_EQ(stored_text(*second.corrupt_backup), "[]");
}

TEST(SettingsStore, AnUnreadableFileIsNotSavedOver) {
  SettingsStoreFixture f;
  fs::create_directory(f.settings());
  write_file(f.settings() / "inside", "kept");
  EXPECT_EQ(profile::load_settings_file(f.settings(), f.clock).status,
            profile::SettingsFileStatus::IoError);
  auto updated = update_settings(*f.state, {});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(),
            AppError::config("save settings: read settings.json: Is a directory (os error 21)"));
  EXPECT_EQ(stored_text(f.settings() / "inside"), "kept");

  fs::create_directory(f.machine());
  auto saved = save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = true; }));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(),
            "read settings.office_pc_s.json: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(f.machine()));
}

TEST(SettingsStore, MachineDefaultsWithoutAnyFile) {
  SettingsStoreFixture f;
  MachineSettings settings = profile::current_machine_settings(*f.state);
  EXPECT_EQ(settings.appearance, "system");
  EXPECT_EQ(settings.record_hotkey, "Control+Alt+R");
  EXPECT_EQ(settings, MachineSettings{});
  // Asking for the settings creates no file, even when both are missing.
  EXPECT_TRUE(files_in(f.dir.path()).empty());
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state), std::nullopt);
}

TEST(SettingsStore, TheMachinesEntryMovesIntoTheMachineFileAtTheFirstSave) {
  SettingsStoreFixture f;
  write_file(f.settings(), R"({
    "schema_version": 5,
    "user_display_name": "Ann",
    "machines": {"office pc's": {"css_theme": "dark", "nerd_mode": true}, "laptop": {"css_theme": "light"}},
    "live_captions_by_machine": {"office pc's": {"choice": "off"}, "laptop": {"choice": "off"}}
  })");
  // Derived from the "machines" entry whose key is the raw machine name, apostrophe included; the
  // replaced form is for file names only.
  MachineSettings derived = profile::current_machine_settings(*f.state);
  EXPECT_EQ(derived.css_theme, "dark");
  EXPECT_TRUE(derived.nerd_mode);
  EXPECT_FALSE(fs::exists(f.machine()));

  auto saved = save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.appearance = "dark"; }));
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(f.notified, std::vector<bool>{true});
  auto machine_file = records::decode_machine_settings(stored_text(f.machine()));
  ASSERT_TRUE(machine_file);
  EXPECT_EQ(machine_file->css_theme, "dark");
  EXPECT_EQ(machine_file->appearance, "dark");
  EXPECT_EQ(mode_t{0600}, [&] {
    struct stat st {};
    ::stat(f.machine().c_str(), &st);
    return st.st_mode & 0777;
  }());

  auto profile = records::deserialize_settings(stored_text(f.settings()));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user_display_name, "Ann");
  EXPECT_EQ(profile->machines.count("office pc's"), 0u);
  EXPECT_EQ(profile->machines.count("laptop"), 1u);
  EXPECT_EQ(profile->live_captions_by_machine.count("office pc's"), 0u);
  EXPECT_EQ(profile->live_captions_by_machine.count("laptop"), 1u);
}

TEST(SettingsStore, OlderTopLevelKeysSeedAMachineWithoutEntry) {
  SettingsStoreFixture f;
  fs::create_directories(f.dir / "models");
  write_file(f.dir / "models/ggml-base.en.bin", "model");
  write_file(f.dir / "models/ggml-other.bin", "model");
  // Each case gives the old model path and ladder as they go into the JSON text, then what must be
  // derived from them.
  struct Case {
    std::string whisper_model_path;
    std::string ladder;
    std::optional<std::string> active;
    std::optional<std::vector<std::int64_t>> hop_ladder;
  };
  // The model path yields an active model only in the first case. A missing file gives none, and
  // neither does ggml-other.bin, though that file exists. The ladder is taken over apart from the
  // model: [1000] is kept in the last case with no active model.
  const Case cases[] = {
      {(f.dir / "models/ggml-base.en.bin").string(), "[500, 1000]", "ggml-base.en.bin",
       std::vector<std::int64_t>{500, 1000}},
      {(f.dir / "models/missing.bin").string(), "null", std::nullopt, std::nullopt},
      {(f.dir / "models/ggml-other.bin").string(), "[1000]", std::nullopt,
       std::vector<std::int64_t>{1000}},
  };
  // Each pass rewrites settings.json and reads it again. No machine file is made by reading, or
  // the first case's values would be found in place of the later ones.
  for (const Case& c : cases) {
    write_file(f.settings(), R"({"schema_version": 4, "whisper_model_path": ")" +
                                 c.whisper_model_path + R"(", "live_hop_ladder_ms": )" + c.ladder +
                                 R"(, "mcp_port": 4000,
        "aec_mode_override": "always", "ui_zoom": 1.5,
        "live_captions_by_machine": {"office pc's": {"choice": "off"}}})");
    MachineSettings settings = profile::current_machine_settings(*f.state);
    EXPECT_EQ(settings.asr.active, c.active) << c.whisper_model_path;
    EXPECT_EQ(settings.asr.whisper.hop_ladder_ms, c.hop_ladder);
    EXPECT_EQ(settings.mcp_port, 4000);
    EXPECT_EQ(settings.aec_mode_override, records::AecOverride::Always);
    EXPECT_EQ(settings.ui_zoom, 1.5f);
    EXPECT_FALSE(settings.show_live_captions);
  }

  // Left behind in a machine file by an older build: read, and kept.
  write_file(f.machine(),
             R"({"whisper_model_path": ")" + (f.dir / "models/ggml-base.en.bin").string() +
                 R"(", "live_hop_ladder_ms": [1000, "x"], "live_captions": {"choice": "off"}})");
  MachineSettings settings = profile::current_machine_settings(*f.state);
  EXPECT_EQ(settings.asr.active, "ggml-base.en.bin");
  // One wrong element discards the list as a whole: the result is neither [1000] from the valid
  // part nor the [1000] still in settings.json from the last case.
  EXPECT_EQ(settings.asr.whisper.hop_ladder_ms, std::nullopt);
  EXPECT_FALSE(settings.show_live_captions);
  // The three old keys stay as unrecognised members, even those that were used, so a later save
  // can write them back.
  EXPECT_EQ(settings.other_members.size(), 3u);
}

TEST(SettingsStore, AnUnknownProviderSurvivesLoadAndSave) {
  SettingsStoreFixture f;
  write_file(f.machine(), R"({"ai_provider": "mistral", "nerd_mode": true})");
  EXPECT_EQ(profile::current_machine_settings(*f.state).ai_provider, std::nullopt);
  ASSERT_TRUE(save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = false; })));
  std::string text = stored_text(f.machine());
  EXPECT_NE(text.find("\"ai_provider\": \"mistral\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"nerd_mode\": false"), std::string::npos);

  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, ProviderKind::Ollama));
  text = stored_text(f.machine());
  EXPECT_EQ(text.find("mistral"), std::string::npos) << text;
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state), ProviderKind::Ollama);
  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, std::nullopt));
  // Clearing writes an explicit null and does not leave the key out. The difference counts below:
  // null means none for this machine, while with no machine file at all the profile decides, as
  // the next test shows.
  EXPECT_NE(stored_text(f.machine()).find("\"ai_provider\": null"), std::string::npos);
  records::Settings profile;
  profile.default_summary_provider = ProviderKind::Groq;
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state, &profile), std::nullopt);
  EXPECT_EQ(f.notified, (std::vector<bool>{true, true, true}));
}

TEST(SettingsStore, ProviderFallsBackToTheProfile) {
  SettingsStoreFixture f;
  write_file(f.settings(), R"({"default_summary_provider": "anthropic"})");
  // No machine file exists, so the profile's default decides; settings.json has no schema_version
  // here and is still read.
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state), ProviderKind::Anthropic);
}

TEST(SettingsStore, CorruptMachineFileIsKeptAsideAndDerived) {
  SettingsStoreFixture f;
  write_file(f.settings(), R"({"machines": {"office pc's": {"nerd_mode": true}}})");
  // One value of the wrong type makes the whole file corrupt. Column 16 in the message is the
  // closing quote of "x", where the parser finishes the string.
  write_file(f.machine(), R"({"mcp_port": "x"})");
  log::Capture capture;
  MachineSettings settings = profile::current_machine_settings(*f.state);
  // With the corrupt file put aside, the value comes from the "machines" entry and not from the
  // defaults.
  EXPECT_TRUE(settings.nerd_mode);
  EXPECT_FALSE(fs::exists(f.machine()));
  const std::string kept = f.corrupt_name("settings.office_pc_s.json");
  EXPECT_EQ(stored_text(f.dir / kept), R"({"mcp_port": "x"})");
  EXPECT_EQ(capture.count("settings.office_pc_s.json is unreadable (invalid type: string \"x\", "
                          "expected u16 at line "
                          "1 column 16); using defaults (old file kept as " +
                          kept + ")"),
            1);
}

TEST(SettingsStore, ClearingTheActiveSpeechModel) {
  SettingsStoreFixture f;
  write_file(f.machine(), R"({"asr": {"active": "parakeet", "keep": 1}})");
  auto cleared = profile::clear_active_speech_model(*f.state);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->asr.active, std::nullopt);
  // Only the active name is cleared; the unrecognised "keep" beside it must survive the rewrite.
  EXPECT_EQ(profile::current_machine_settings(*f.state).asr.other_members.size(), 1u);
  EXPECT_EQ(f.notified, std::vector<bool>{true});
}

TEST(SettingsStore, OnboardingMarker) {
  tamsu::testing::TempDir home;
  profile::UserEnvironment env;
  // The marker is found from this home, so the test does not touch the real one of the user
  // running it.
  env.home = home.path().string();
  EXPECT_FALSE(profile::onboarding_complete_exists(env));
  ASSERT_TRUE(profile::write_onboarding_complete(env));
  // Writing twice must succeed: an existing marker is no error.
  ASSERT_TRUE(profile::write_onboarding_complete(env));
  EXPECT_TRUE(profile::onboarding_complete_exists(env));
  EXPECT_EQ(stored_text(home.path() / ".config/tamsu/onboarding_complete"), "1");
}

}  // namespace
}  // namespace tamsu::app
