/*
 * Runs the one-off rewrites of this machine's settings file and of the profile's settings.json
 * over hand-written files, then checks the settings read back, the bytes on disk and the changes
 * announced. The fixture's listener counts machine and profile changes apart, which lets a test
 * tell a rewrite from a pass that found nothing to do. The mic step also asks an audio graph,
 * which a test fills or makes fail. Failure cases compare whole files, and the last test runs two
 * steps beside a thread that keeps saving the same file.
 */
#include "tamsu/migrations/machine_steps.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "migration_fixture.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/settings_store.hpp"

namespace tamsu::migrations {
namespace {

namespace fs = std::filesystem;
using recording::testing::mic;
using recording::testing::monitor;
using testing::read_text;
using testing::write_text;

class MachineStepsTest : public ::testing::Test {
 protected:
  MachineStepsTest() {
    profile.app().set_change_listener([this](bool machine) {
      // Announced with no settings lock held: a listener may read them.
      (void)profile::current_machine_settings(profile.app());
      (machine ? machine_events : profile_events).fetch_add(1);
    });
  }
  fs::path machine_file() { return profile.app().machine_settings_path(); }
  // Needs a file that holds valid JSON: the parse result is dereferenced unchecked.
  json::JsonValue machine_json() { return *json::parse_json(read_text(machine_file())); }

  testing::MigrationProfile profile;
  // Atomic because settings are saved from two threads in the racing test, and the listener adds
  // to these counters.
  std::atomic<int> machine_events{0};
  std::atomic<int> profile_events{0};
};

TEST_F(MachineStepsTest, TheMicrophoneIdBecomesTheKeyOfItsCaptureNode) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::vector<recording::AudioSourceEntry> graph;
    // When set, the graph fails with this text instead of listing its entries.
    std::optional<std::string> graph_down;
    bool succeeds;
    std::optional<std::string> key;
    // Expected number of times the step asks the graph. Zero shows that a key already present, or
    // no id to translate, needs no lookup, so a graph that is down cannot fail the step.
    int snapshots;
  };
  // Id 57 becomes "alsa_input.usb-mic" only where node 57 is a capture node. A monitor with that
  // id, or a graph holding just node 12, gives no key, yet the step succeeds and the id is
  // dropped. Only a graph that cannot be asked keeps the id, so a later run can still translate
  // it.
  const Case cases[] = {
      {"capture node",
       R"({"default_mic_source_id": 57})",
       {mic(57, "alsa_input.usb-mic")},
       {},
       true,
       "alsa_input.usb-mic",
       1},
      {"monitor",
       R"({"default_mic_source_id": 57})",
       {monitor(57, "alsa_output.monitor")},
       {},
       true,
       std::nullopt,
       1},
      {"no such node",
       R"({"default_mic_source_id": 57})",
       {mic(12, "other")},
       {},
       true,
       std::nullopt,
       1},
      {"key kept",
       R"({"default_mic_key": "k", "default_mic_source_id": 57})",
       {mic(57, "alsa_input.usb-mic")},
       {},
       true,
       "k",
       0},
      {"no id, graph down", R"({"default_mic_key": "k"})", {}, "refused", true, "k", 0},
      {"id, graph down", R"({"default_mic_source_id": 57})", {}, "refused", false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(machine_file(), c.file);
    // A new graph for each row, since the snapshot count is compared as an absolute number.
    auto graph = std::make_shared<recording::testing::FakeAudioGraph>();
    graph->set_entries(c.graph);
    if (c.graph_down) graph->fail_with(*c.graph_down);
    // The counter runs on across the rows, so each row compares the difference.
    const int events = machine_events.load();
    auto done = migrate_mic_id_to_key(profile.app(), graph.get());
    EXPECT_EQ(graph->snapshots(), c.snapshots);
    if (!c.succeeds) {
      ASSERT_FALSE(done);
      // The step's id comes first, then the action, then the graph's own text. "refused" is
      // spelled out here, so a new failing row must use the same word.
      EXPECT_EQ(done.error().text, "mic-id-to-key: list sources: refused");
      EXPECT_EQ(read_text(machine_file()), c.file) << "bytes unchanged";
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    const records::MachineSettings after = profile::current_machine_settings(profile.app());
    EXPECT_EQ(after.default_mic_key, c.key);
    EXPECT_FALSE(after.default_mic_source_id);
    // The "key kept" row counts as changed: its key stays "k", but removing the id still rewrites
    // the file and announces once.
    const bool changed = std::string_view(c.file).find("source_id") != std::string_view::npos;
    EXPECT_EQ(machine_events.load() - events, changed ? 1 : 0);
    if (!changed) {
      EXPECT_EQ(read_text(machine_file()), c.file) << "nothing to change: no write";
    }
  }
}

// The rewrite of settings.json drops the older layout's top-level machine
// keys, which a machine without a file of its own still reads.
TEST_F(MachineStepsTest, DroppingTheDiarizerMapKeepsThisMachinesOlderKeys) {
  write_text(profile.app().settings_path(),
             R"({"schema_version": 5, "diarizer_by_machine": {"pc-a": "x"}, "mcp_port": 4000,)"
             R"( "ui_zoom": 1.5})");
  ASSERT_EQ(profile::current_machine_settings(profile.app()).mcp_port, 4000);
  ASSERT_TRUE(drop_diarizer_by_machine_key(profile.app()));
  EXPECT_EQ(read_text(profile.app().settings_path()).find("diarizer_by_machine"),
            std::string::npos);
  // Read through the settings call rather than from a file, so the check holds wherever the values
  // are now stored.
  const records::MachineSettings kept = profile::current_machine_settings(profile.app());
  EXPECT_EQ(kept.mcp_port, 4000);
  EXPECT_EQ(kept.ui_zoom, 1.5f);
}

TEST_F(MachineStepsTest, RetiredKeysGoAndUnknownOnesStay) {
  write_text(machine_file(), R"({"diarizer": {"x": 1}, "zeta": true, "asr": {)"
                             R"("active": "parakeet-tdt-0.6b-v2-int8", "parakeet": {"beam": 4},)"
                             R"("faint_audio_marker": true, "beta": 2}})");
  write_text(profile.app().settings_path(),
             R"({"schema_version": 5, "diarizer_by_machine": {"pc-a": "x"}, "omega": 1})");
  ASSERT_TRUE(migrate_asr_parakeet_out(profile.app()));
  ASSERT_TRUE(drop_machine_diarizer_key(profile.app()));
  ASSERT_TRUE(drop_faint_marker_key(profile.app()));
  ASSERT_TRUE(drop_diarizer_by_machine_key(profile.app()));
  const json::JsonValue machine = machine_json();
  // Compact output has no space after a colon, which the patterns below rely on: the input's
  // "beta": 2 is searched as "beta":2.
  const std::string text = json::write_json_compact(machine);
  EXPECT_NE(text.find(R"("active":"nemotron-speech-streaming-en-0.6b-560ms-int8")"),
            std::string::npos)
      << text;
  // The closing quote aims this at the "parakeet" member; the retired model id continues with a
  // hyphen and would not match.
  EXPECT_EQ(text.find("parakeet\""), std::string::npos) << text;
  EXPECT_EQ(text.find("diarizer"), std::string::npos) << text;
  EXPECT_EQ(text.find("faint_audio_marker"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("beta":2)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("zeta":true)"), std::string::npos) << text;
  const std::string settings = read_text(profile.app().settings_path());
  EXPECT_EQ(settings.find("diarizer_by_machine"), std::string::npos) << settings;
  EXPECT_NE(settings.find("omega"), std::string::npos) << settings;
  // Three steps each rewrote the machine file once; the fourth changed settings.json and counts as
  // the one profile event.
  EXPECT_EQ(machine_events.load(), 3);
  EXPECT_EQ(profile_events.load(), 1);

  // A second pass, and a model id that only begins like the retired one.
  write_text(machine_file(), R"({"asr": {"active": "parakeet-tdt-0.6b-v3-int8"}})");
  const std::string before = read_text(machine_file());
  // The list needs one function type, so these steps must share a signature. The mic step takes a
  // graph as well and cannot join them.
  for (auto step : {migrate_asr_parakeet_out, drop_machine_diarizer_key, drop_faint_marker_key,
                    drop_diarizer_by_machine_key}) {
    ASSERT_TRUE(step(profile.app()));
  }
  EXPECT_EQ(read_text(machine_file()), before);
  EXPECT_EQ(machine_events.load(), 3) << "nothing changed: nothing announced";
  EXPECT_EQ(profile_events.load(), 1);
}

TEST_F(MachineStepsTest, AFileThatCannotBeReadIsNeverSavedOver) {
  // A directory in the file's place makes the read fail whatever the user's permissions.
  fs::create_directories(machine_file());
  auto mic_step = migrate_mic_id_to_key(profile.app(), profile.graph().get());
  ASSERT_FALSE(mic_step);
  // rfind from position 0 tests the prefix alone, as the rest of the text may vary by system.
  EXPECT_EQ(mic_step.error().text.rfind("mic-id-to-key: ", 0), 0u) << mic_step.error().text;
  EXPECT_FALSE(migrate_asr_parakeet_out(profile.app()));
  EXPECT_TRUE(fs::is_directory(machine_file()));
  EXPECT_EQ(machine_events.load(), 0);

  // The directory has to go first: write_text reports no failure, so the broken JSON would
  // silently not be written.
  fs::remove(machine_file());
  // A file that does not decode stays as it is: no step saves over it.
  write_text(machine_file(), R"({"asr": [)");
  // drop_diarizer_by_machine_key is left out because it edits settings.json, which is tested
  // below.
  for (auto step : {migrate_asr_parakeet_out, drop_machine_diarizer_key, drop_faint_marker_key}) {
    EXPECT_FALSE(step(profile.app()));
  }
  EXPECT_FALSE(migrate_mic_id_to_key(profile.app(), profile.graph().get()));
  EXPECT_EQ(read_text(machine_file()), R"({"asr": [)");
  EXPECT_EQ(machine_events.load(), 0);

  write_text(profile.app().settings_path(), R"({"schema_version": 99, "diarizer_by_machine": 1})");
  EXPECT_FALSE(drop_diarizer_by_machine_key(profile.app())) << "a newer file is not saved over";
  EXPECT_EQ(read_text(profile.app().settings_path()),
            R"({"schema_version": 99, "diarizer_by_machine": 1})");
}

TEST_F(MachineStepsTest, ASettingsChangeRacingAStepIsNotLost) {
  write_text(machine_file(), R"({"default_mic_source_id": 57, "asr": {"parakeet": {}}})");
  profile.graph()->set_entries({mic(57, "alsa_input.usb-mic")});
  std::atomic<bool> go{false};
  std::thread other([&] {
    while (!go.load()) std::this_thread::yield();
    // Each pass loads and saves under one hold of the lock. Loading before taking it could write
    // back a copy older than a step's save and bring the "parakeet" member back.
    for (int i = 0; i < 20; ++i) {
      auto lock = profile.app().lock_machine_settings();
      auto settings = profile::machine_settings_for_update(profile.app());
      ASSERT_TRUE(settings);
      // A member the settings type has no field for, so the steps must also carry unknown members
      // through their own saves.
      settings->other_members["count"] = json::JsonValue(static_cast<std::uint64_t>(i));
      ASSERT_TRUE(profile::save_machine_settings_file(profile.app(), lock, *settings));
    }
  });
  go = true;
  ASSERT_TRUE(migrate_mic_id_to_key(profile.app(), profile.graph().get()));
  ASSERT_TRUE(migrate_asr_parakeet_out(profile.app()));
  // The last count must be on disk before the file is read.
  other.join();
  const std::string text = json::write_json_compact(machine_json());
  // The loop ends at 19. A step that loaded the file before the last save and wrote it afterwards
  // would leave a smaller count, such as 18.
  EXPECT_NE(text.find(R"("count":19)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("default_mic_key":"alsa_input.usb-mic")"), std::string::npos) << text;
  EXPECT_EQ(text.find("parakeet"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamsu::migrations
