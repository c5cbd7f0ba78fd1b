/*
 * Runs the loaders and setters against real files in a temporary folder, with a fake clock fixing
 * the stamp in the names of set-aside copies. The tests mostly write raw JSON, call the code, then
 * compare the returned settings with what they expect. Many also check the file names and exact
 * bytes left on disk, since leaving a file alone is as much a rule here as reading it.
 */
#include "tamsu/profile/settings_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/testing/settings_profile.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::profile {
namespace {

namespace fs = std::filesystem;
using records::MachineSettings;
using records::ProviderKind;

using tamsu::testing::kKnownSpeechModel;
using tamsu::testing::settings_files_in;
using tamsu::testing::stored_settings_text;
using tamsu::testing::write_settings_file;

// The profile's state tells each change to `notified`.
struct SettingsStoreFixture : tamsu::testing::SettingsProfileState {
  std::vector<bool> notified;

  SettingsStoreFixture() : SettingsProfileState("office pc's") {
    // The listener captures `this`, so a fixture has to stay where it was constructed.
    state->set_change_listener([this](bool machine) { notified.push_back(machine); });
  }
};

TEST(SettingsStore, CorruptCopiesAreNeverReplaced) {
  SettingsStoreFixture f;
  write_settings_file(f.settings(), "{");
  (void)load_settings_file(f.settings(), f.clock);
  // `[]` is valid JSON but no settings object, so it counts as corrupt too. Both loads fall in the
  // same second of the fake clock and want the same name, hence the `-2` on the second copy.
  write_settings_file(f.settings(), "[]");
  SettingsLoad second = load_settings_file(f.settings(), f.clock);
  ASSERT_TRUE(second.corrupt_backup);
  EXPECT_EQ(second.corrupt_backup->filename(), f.corrupt_name("settings.json") + "-2");
  EXPECT_EQ(stored_settings_text(f.dir / f.corrupt_name("settings.json")), "{");
  EXPECT_EQ(stored_settings_text(*second.corrupt_backup), "[]");
}

// A reader that finds a file unreadable sets it aside; by the time it does,
// a writer may have set the bad file aside itself and saved a good one in
// its place. That good file stays where it is.
TEST(SettingsStore, AFileReplacedBeforeItIsSetAsideStaysInPlace) {
  using namespace std::chrono_literals;
  // One case for each loader, as both set corrupt files aside. `good` is what the writer puts in
  // place while the reader is stalled.
  struct Case {
    std::function<fs::path(SettingsStoreFixture&)> file;
    std::function<void(SettingsStoreFixture&)> load;
    std::string good;
  };
  const Case cases[] = {
      {[](SettingsStoreFixture& f) { return f.settings(); },
       [](SettingsStoreFixture& f) { (void)load_settings_file(f.settings(), f.clock); },
       R"({"schema_version": 5, "user_display_name": "Ann"})"},
      {[](SettingsStoreFixture& f) { return f.machine(); },
       [](SettingsStoreFixture& f) { (void)load_machine_settings_file(*f.state); },
       R"({"appearance": "dark"})"},
  };
  for (const Case& c : cases) {
    SettingsStoreFixture f;
    const fs::path file = c.file(f);
    write_settings_file(file, "{");
    // The fault is tied to the name of the set-aside copy, so the reader stalls after it has read
    // the bad bytes and before it is done with the file.
    syncsafe::testing::AppendFaults disk(f.dir.path(), {f.corrupt_name(file.filename().string())});
    disk.hold_whole_files(true);
    // Longer than the 5 s wait below, so the stall can't run out by itself while the test is still
    // waiting for it.
    disk.stall_for(10s);
    std::thread reader([&] { c.load(f); });
    const bool stalled = disk.wait_for_stalled_write(5s);
    std::ofstream(f.dir.path() / "fresh") << c.good;
    // The good file is written under another name and renamed, so the reader finds either the old
    // file or the whole new one, never a part.
    fs::rename(f.dir.path() / "fresh", file);
    disk.release();
    reader.join();
    // Asserted only after the join: returning earlier would destroy a thread that is still
    // joinable and end the whole test program.
    ASSERT_TRUE(stalled) << file;
    EXPECT_EQ(stored_settings_text(file), c.good) << file;
  }
}

// A newer build may store what this one cannot read; its file is newer, not
// corrupt: left where it is and never saved over.
TEST(SettingsStore, ANewerFileThisBuildCannotReadIsLeftAlone) {
  // Both texts carry version 6 against this build's 5, and each holds a value this build has no
  // reading for: an object for `nav_order`, and an unknown provider name.
  const std::string_view newer[] = {
      R"({"schema_version": 6, "nav_order": {"pinned": ["library"]}})",
      R"({"schema_version": 6, "default_summary_provider": "mistral", "user_display_name": "Ann"})",
  };
  for (std::string_view text : newer) {
    SettingsStoreFixture f;
    write_settings_file(f.settings(), text);
    SettingsLoad load = load_settings_file(f.settings(), f.clock);
    EXPECT_EQ(load.status, SettingsFileStatus::Newer) << text;
    EXPECT_EQ(load.file_version, 6u);
    EXPECT_EQ(load.settings, records::Settings{});
    auto update = settings_for_update(load, f.settings());
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().display(),
              "settings.json schema_version 6 is newer than this build's 5; not overwriting it");
    // The single name in the folder shows that no set-aside copy was made.
    EXPECT_EQ(settings_files_in(f.dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(stored_settings_text(f.settings()), text);
  }
}

TEST(SettingsStore, MachineDefaultsWithoutAnyFile) {
  SettingsStoreFixture f;
  MachineSettings settings = current_machine_settings(*f.state);
  EXPECT_EQ(settings.appearance, "system");
  EXPECT_EQ(settings.record_hotkey, "Control+Alt+R");
  EXPECT_EQ(settings, MachineSettings{});
  // Reading must not create files: the defaults stay in memory until something is saved.
  EXPECT_TRUE(settings_files_in(f.dir.path()).empty());
  EXPECT_EQ(machine_or_profile_setting(*f.state), std::nullopt);
}

TEST(SettingsStore, OlderTopLevelKeysSeedAMachineWithoutEntry) {
  SettingsStoreFixture f;
  fs::create_directories(f.dir / "models");
  write_settings_file(f.dir / "models/ggml-base.en.bin", "model");
  write_settings_file(f.dir / "models/ggml-other.bin", "model");
  struct Case {
    std::string whisper_model_path;
    std::string ladder;
    std::optional<std::string> active;
    std::optional<std::vector<std::int64_t>> hop_ladder;
  };
  // In turn: a file whose name is in the catalogue; a path with no file behind it; and a file that
  // exists but has a name the catalogue lacks. Only the first gives an active model, while the
  // ladder is judged apart from it.
  const Case cases[] = {
      {(f.dir / "models/ggml-base.en.bin").string(), "[500, 1000]", "ggml-base.en.bin",
       std::vector<std::int64_t>{500, 1000}},
      {(f.dir / "models/missing.bin").string(), "null", std::nullopt, std::nullopt},
      {(f.dir / "models/ggml-other.bin").string(), "[1000]", std::nullopt,
       std::vector<std::int64_t>{1000}},
  };
  for (const Case& c : cases) {
    write_settings_file(f.settings(), R"({"schema_version": 4, "whisper_model_path": ")" +
                                          c.whisper_model_path + R"(", "live_hop_ladder_ms": )" +
                                          c.ladder +
                                          R"(, "mcp_port": 4000,
        "aec_mode_override": "always", "ui_zoom": 1.5,
        "live_captions_by_machine": {"office pc's": {"choice": "off"}}})");
    // No machine file exists, and reading writes none, so each round derives afresh from the
    // `settings.json` just written.
    MachineSettings settings = current_machine_settings(*f.state);
    EXPECT_EQ(settings.asr.active, c.active) << c.whisper_model_path;
    EXPECT_EQ(settings.asr.whisper.hop_ladder_ms, c.hop_ladder);
    EXPECT_EQ(settings.mcp_port, 4000);
    EXPECT_EQ(settings.aec_mode_override, records::AecOverride::Always);
    EXPECT_EQ(settings.ui_zoom, 1.5f);
    EXPECT_FALSE(settings.show_live_captions);
  }

  // Left behind in a machine file by an older build: read, and kept.
  write_settings_file(
      f.machine(),
      R"({"whisper_model_path": ")" + (f.dir / "models/ggml-base.en.bin").string() +
          R"(", "live_hop_ladder_ms": [1000, "x"], "live_captions": {"choice": "off"}})");
  MachineSettings settings = current_machine_settings(*f.state);
  EXPECT_EQ(settings.asr.active, "ggml-base.en.bin");
  // The bad element drops the ladder of the machine file. The `[1000]` still in `settings.json` is
  // not used instead, because a machine file that parses is the only source.
  EXPECT_EQ(settings.asr.whisper.hop_ladder_ms, std::nullopt);
  EXPECT_FALSE(settings.show_live_captions);
  EXPECT_EQ(settings.other_members.size(), 3u);
}

TEST(SettingsStore, ProviderFallsBackToTheProfile) {
  SettingsStoreFixture f;
  write_settings_file(f.settings(), R"({"default_summary_provider": "anthropic"})");
  EXPECT_EQ(machine_or_profile_setting(*f.state), ProviderKind::Anthropic);
}

TEST(SettingsStore, CorruptMachineFileIsKeptAsideAndDerived) {
  SettingsStoreFixture f;
  write_settings_file(f.settings(), R"({"machines": {"office pc's": {"nerd_mode": true}}})");
  write_settings_file(f.machine(), R"({"mcp_port": "x"})");
  // Set up before the load, since it has to be there when the warning is logged.
  log::Capture capture;
  MachineSettings settings = current_machine_settings(*f.state);
  // The value comes from the `machines` entry in `settings.json`, which shows that a corrupt
  // machine file falls back to the profile and not to plain defaults.
  EXPECT_TRUE(settings.nerd_mode);
  EXPECT_FALSE(fs::exists(f.machine()));
  const std::string kept = f.corrupt_name("settings.office_pc_s.json");
  EXPECT_EQ(stored_settings_text(f.dir / kept), R"({"mcp_port": "x"})");
  // Column 16 is the closing quote of `"x"` in the 17 characters of `{"mcp_port": "x"}`.
  EXPECT_EQ(capture.count("settings.office_pc_s.json is unreadable (invalid type: string \"x\", "
                          "expected u16 at line "
                          "1 column 16); using defaults (old file kept as " +
                          kept + ")"),
            1);
}

TEST(SettingsStore, ClearingTheActiveSpeechModel) {
  SettingsStoreFixture f;
  write_settings_file(f.machine(), R"({"asr": {"active": "parakeet", "keep": 1}})");
  auto cleared = clear_active_speech_model(*f.state);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->asr.active, std::nullopt);
  // Loaded from disk again: `keep`, a member this build doesn't know, has to survive the save
  // inside `asr`.
  EXPECT_EQ(current_machine_settings(*f.state).asr.other_members.size(), 1u);
  EXPECT_EQ(f.notified, std::vector<bool>{true});
}

TEST(SettingsStore, OnboardingMarker) {
  tamsu::testing::TempDir home;
  UserEnvironment env;
  env.home = home.path().string();
  EXPECT_FALSE(onboarding_complete_exists(env));
  ASSERT_TRUE(write_onboarding_complete(env));
  // The second call finds the marker and still has to report success.
  ASSERT_TRUE(write_onboarding_complete(env));
  EXPECT_TRUE(onboarding_complete_exists(env));
  EXPECT_EQ(stored_settings_text(home.path() / ".config/tamsu/onboarding_complete"), "1");
}

}  // namespace
}  // namespace tamsu::profile
