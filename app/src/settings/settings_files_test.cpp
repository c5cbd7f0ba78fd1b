// The settings files as the settings commands save them: refusals to save
// over what could not be read, and the machine file taking over its entry.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tamsu/app/settings/settings_commands.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/testing/settings_testing.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using records::MachineSettings;
using records::ProviderKind;
using testing::patch_of;

using tamsu::testing::settings_files_in;
using tamsu::testing::stored_settings_text;
using tamsu::testing::write_settings_file;

// The profile's state tells each change to `notified`.
struct SettingsStoreFixture : testing::SettingsProfile {
  // One entry for each change the state announces, in order: true for the machine's settings,
  // false for the profile's.
  std::vector<bool> notified;

  SettingsStoreFixture() : SettingsProfile("office pc's") {
    // The listener keeps a pointer to this object, so a fixture must stay where it was built.
    state->set_change_listener([this](bool machine) { notified.push_back(machine); });
  }
};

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
    write_settings_file(f.settings(), "  \n");
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Corrupt);
    EXPECT_EQ(load.settings, records::Settings{});
    // The only file left is the renamed one, so the unreadable text is moved aside and not copied,
    // which clears the way for the save below.
    EXPECT_EQ(settings_files_in(f.dir.path()),
              std::vector<std::string>{f.corrupt_name("settings.json")});
    EXPECT_EQ(stored_settings_text(f.dir / f.corrupt_name("settings.json")), "  \n");
    EXPECT_EQ(
        capture.count(
            "settings.json is unreadable (EOF while parsing a value at line 2 column 0); using "
            "defaults (old file kept as " +
            f.corrupt_name("settings.json") + ")"),
        1);
    // A save after it writes a fresh file.
    EXPECT_TRUE(update_settings(*f.state, {}));
    EXPECT_EQ(records::deserialize_settings(stored_settings_text(f.settings())),
              records::Settings{});
  }
  {
    SettingsStoreFixture f;
    write_settings_file(
        f.settings(),
        R"({"schema_version": 3, "zeta": 1, "alpha": 2, "user_display_name": "Ann"})");
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Ok);
    // Schema 3 is raised to 5 in the loaded record, and zeta and alpha are the 2 unrecognised
    // members that the log line counts.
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
    write_settings_file(f.settings(), newer);
    log::Capture capture;
    profile::SettingsLoad load = profile::load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, profile::SettingsFileStatus::Newer);
    // Ann is in the file, yet defaults are returned: nothing is taken from a newer schema.
    EXPECT_EQ(load.settings, records::Settings{});
    EXPECT_EQ(
        capture.count(
            "settings.json schema_version 6 is newer than this build's 5; using defaults without "
            "touching the file"),
        1);
    // The load returned defaults, so a save built on them would overwrite Ann's name; it must fail
    // and leave the text as it was, byte for byte.
    auto updated = update_settings(
        *f.state, patch_of<records::SettingsPatch>([](auto& p) { p.auto_update_check = false; }));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(),
              AppError::config("save settings: settings.json schema_version 6 is newer than this "
                               "build's 5; not overwriting it"));
    EXPECT_EQ(stored_settings_text(f.settings()), newer);
    EXPECT_EQ(settings_files_in(f.dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_TRUE(f.notified.empty());
  }
}

TEST(SettingsStore, AnUnreadableFileIsNotSavedOver) {
  SettingsStoreFixture f;
  // A directory in the file's place makes the read fail whoever runs the test; taking away
  // permissions would not stop root.
  fs::create_directory(f.settings());
  write_settings_file(f.settings() / "inside", "kept");
  // An I/O error is not corruption: the entry stays in place and is not renamed aside, so a later
  // save still meets it.
  EXPECT_EQ(profile::load_settings_file(f.settings(), f.clock).status,
            profile::SettingsFileStatus::IoError);
  auto updated = update_settings(*f.state, {});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(),
            AppError::config("save settings: read settings.json: Is a directory (os error 21)"));
  EXPECT_EQ(stored_settings_text(f.settings() / "inside"), "kept");

  fs::create_directory(f.machine());
  auto saved = save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = true; }));
  ASSERT_FALSE(saved);
  // The machine file is named after the machine, with the space and the apostrophe replaced:
  // "office pc's" becomes "office_pc_s".
  EXPECT_EQ(saved.error().display(),
            "read settings.office_pc_s.json: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(f.machine()));
}

TEST(SettingsStore, TheMachinesEntryMovesIntoTheMachineFileAtTheFirstSave) {
  SettingsStoreFixture f;
  write_settings_file(f.settings(), R"({
    "schema_version": 5,
    "user_display_name": "Ann",
    "machines": {"office pc's": {"css_theme": "dark", "nerd_mode": true}, "laptop": {"css_theme": "light"}},
    "live_captions_by_machine": {"office pc's": {"choice": "off"}, "laptop": {"choice": "off"}}
  })");
  // With no machine file yet, the settings come from this machine's entry under "machines";
  // reading them does not create the file.
  MachineSettings derived = profile::current_machine_settings(*f.state);
  EXPECT_EQ(derived.css_theme, "dark");
  EXPECT_TRUE(derived.nerd_mode);
  EXPECT_FALSE(fs::exists(f.machine()));

  auto saved = save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.appearance = "dark"; }));
  ASSERT_TRUE(saved) << saved.error().display();
  // The save also rewrites settings.json to remove the entry, but only the machine's change is
  // announced.
  EXPECT_EQ(f.notified, std::vector<bool>{true});
  auto machine_file = records::decode_machine_settings(stored_settings_text(f.machine()));
  ASSERT_TRUE(machine_file);
  // The patch set only appearance, so css_theme shows that the old entry was carried into the file
  // along with it.
  EXPECT_EQ(machine_file->css_theme, "dark");
  EXPECT_EQ(machine_file->appearance, "dark");
  EXPECT_EQ(mode_t{0600}, [&] {
    struct stat st {};
    ::stat(f.machine().c_str(), &st);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must be 0600:
    // read and write for the owner alone.
    return st.st_mode & 0777;
  }());

  auto profile = records::deserialize_settings(stored_settings_text(f.settings()));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user_display_name, "Ann");
  // This machine's entries are gone from both maps, leaving one place that holds its settings; the
  // laptop's must stay, since that machine may not have saved yet.
  EXPECT_EQ(profile->machines.count("office pc's"), 0u);
  EXPECT_EQ(profile->machines.count("laptop"), 1u);
  EXPECT_EQ(profile->live_captions_by_machine.count("office pc's"), 0u);
  EXPECT_EQ(profile->live_captions_by_machine.count("laptop"), 1u);
}

// An older layout kept this machine's choices at the top of settings.json,
// which a save of the profile settings no longer writes: the machine must
// keep them all the same.
TEST(SettingsStore, AProfileSaveKeepsWhatTheOlderLayoutHeldForThisMachine) {
  SettingsStoreFixture f;
  write_settings_file(f.settings(), R"({
    "schema_version": 4,
    "user_display_name": "Ann",
    "ui_zoom": 1.25, "mcp_port": 4000, "mcp_enabled": true, "aec_mode_override": "never",
    "default_mic_source_id": 77, "live_captions_by_machine": {"office pc's": {"choice": "off"}}
  })");
  const MachineSettings before = profile::current_machine_settings(*f.state);
  ASSERT_EQ(before.ui_zoom, 1.25f);
  ASSERT_EQ(before.mcp_port, 4000);

  auto saved = update_settings(
      *f.state, patch_of<records::SettingsPatch>([](auto& p) { p.user_display_name = "Bo"; }));
  ASSERT_TRUE(saved) << fmt_app_error(saved.error());
  const MachineSettings after = profile::current_machine_settings(*f.state);
  EXPECT_EQ(after.ui_zoom, 1.25f);
  EXPECT_EQ(after.mcp_port, 4000);
  EXPECT_FALSE(after.show_live_captions);
  // Comparing whole records also covers the members not checked one by one, such as
  // aec_mode_override and default_mic_source_id.
  EXPECT_EQ(after, before);
  // Only the display name was patched, yet the machine file now exists: it took over the values
  // that left settings.json.
  EXPECT_TRUE(fs::exists(f.machine()));
  auto profile = records::deserialize_settings(stored_settings_text(f.settings()));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->user_display_name, "Bo");
  // The machine's settings did not change, so only the profile's are told.
  EXPECT_EQ(f.notified, std::vector<bool>{false});

  // A profile without such keys gets no machine file from a profile save.
  SettingsStoreFixture plain;
  ASSERT_TRUE(update_settings(*plain.state, {}));
  EXPECT_FALSE(fs::exists(plain.machine()));
}

// An older build's "live_captions" member turns captions off at every read;
// the user's own choice, once made, must stick.
TEST(SettingsStore, CaptionsTurnedOnStayOnOverTheOlderMember) {
  SettingsStoreFixture f;
  write_settings_file(f.machine(), R"({"live_captions": {"choice": "off"}, "nerd_mode": true})");
  EXPECT_FALSE(profile::current_machine_settings(*f.state).show_live_captions);
  // Another change keeps what the older member said.
  ASSERT_TRUE(save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = false; })));
  EXPECT_FALSE(profile::current_machine_settings(*f.state).show_live_captions);

  // An explicit true must outrank the "off" that the file started with, at the next read too.
  auto saved = save_machine_settings(
      *f.state, nullptr,
      patch_of<records::MachinePatch>([](auto& p) { p.show_live_captions = true; }));
  ASSERT_TRUE(saved) << saved.error().display();
  const MachineSettings read_back = profile::current_machine_settings(*f.state);
  EXPECT_TRUE(read_back.show_live_captions);
  // Still false from the save before, so turning captions on did not undo an earlier change.
  EXPECT_FALSE(read_back.nerd_mode);
}

TEST(SettingsStore, AnUnknownProviderSurvivesLoadAndSave) {
  SettingsStoreFixture f;
  write_settings_file(f.machine(), R"({"ai_provider": "mistral", "nerd_mode": true})");
  // An unknown name reads as no provider, but its text is kept for the next save, as the check on
  // the stored file shows.
  EXPECT_EQ(profile::current_machine_settings(*f.state).ai_provider, std::nullopt);
  ASSERT_TRUE(save_machine_settings(
      *f.state, nullptr, patch_of<records::MachinePatch>([](auto& p) { p.nerd_mode = false; })));
  std::string text = stored_settings_text(f.machine());
  EXPECT_NE(text.find("\"ai_provider\": \"mistral\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"nerd_mode\": false"), std::string::npos);

  // Once a known provider is chosen the kept text must go, or the file would hold two answers.
  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, ProviderKind::Ollama));
  text = stored_settings_text(f.machine());
  EXPECT_EQ(text.find("mistral"), std::string::npos) << text;
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state), ProviderKind::Ollama);
  ASSERT_TRUE(profile::set_machine_ai_provider(*f.state, std::nullopt));
  EXPECT_NE(stored_settings_text(f.machine()).find("\"ai_provider\": null"), std::string::npos);
  // This local hides the namespace of the same name, but a name before :: is looked up among
  // namespaces and types only, so profile:: still compiles below.
  records::Settings profile;
  profile.default_summary_provider = ProviderKind::Groq;
  // The stored null is a choice of its own: it stops the fall back to the profile, so the result
  // is empty though the profile names Groq.
  EXPECT_EQ(profile::machine_or_profile_setting(*f.state, &profile), std::nullopt);
  // Three saves, three machine changes: the patch, Ollama and the cleared provider.
  EXPECT_EQ(f.notified, (std::vector<bool>{true, true, true}));
}

}  // namespace
}  // namespace tamsu::app
