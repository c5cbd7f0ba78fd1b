// The program's own subsystems started on the in-memory shell over a
// temporary profile and home folder: what a page's first call would find.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "program_table.hpp"
#include "startup_order.hpp"
#include "startup_steps.hpp"
#include "subsystems.hpp"
#include "table_environment.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/media_reader.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/syncsafe/session_paths.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::program {
namespace {

class StartupSequence : public ::testing::Test {
 protected:
  StartupSequence() {
    user_.home = home_.path().string();
    profile_ = home_.path() / "profile";
    std::filesystem::create_directories(profile_ / "sessions");
    state_ = profile::app_state_new(profile_);
  }
  ~StartupSequence() override {
    if (started_) app::run_exit(*ctx_, subsystems_);
  }

  // Steps 16 and on of the program's start, as main runs them.
  void start() {
    register_profile_roots(*state_);
    subsystems_ = program_subsystems(
        {.state = state_, .env = user_, .model_catalogue = nullptr, .extra_rows = {}});
    ctx_.emplace(app::StartupContext{
        .shell = shell_, .spawn = [](std::function<void()>) {}, .environment = &environment_});
    registered_ = app::register_subsystem_states(*ctx_, subsystems_, kStateOrder);
    app::run_setup(*ctx_, subsystems_);
    started_ = true;
  }

  testing::TempDir home_{"tamsu-startup"};
  profile::UserEnvironment user_;
  std::filesystem::path profile_;
  std::shared_ptr<profile::AppState> state_;
  app::InMemoryShell shell_;
  // Variables set during the start land here, never in the test's process.
  TableEnvironment environment_;
  std::vector<app::Subsystem> subsystems_;
  std::optional<app::StartupContext> ctx_;
  std::vector<std::string> registered_;
  bool started_ = false;
};

TEST_F(StartupSequence, StateObjectsAreRegisteredOnceInTheProgramsOrder) {
  log::Capture capture;
  start();
  const std::vector<std::string> ordered = {
      "AppState",         "ActiveRecordingHandle", "VaultState",
      "AiJobs",           "DialogPicks",           "ClockStyle",
      "ReminderState",    "ClosePromptPending",    "TopologyHubHandle",
      "AudioSources",     "RecordingServices",     "HotkeyStartServices",
      "MeetingDetection",
  };
  const std::vector<std::string> names = shell_.states().names();
  ASSERT_GE(names.size(), ordered.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(),
                                     names.begin() + static_cast<std::ptrdiff_t>(ordered.size())),
            ordered);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(capture.count_containing("offered twice"), 0);
  // Set-up's own, after the sequence's.
  EXPECT_TRUE(shell_.states().has("VaultLifecycle"));
  // A page's first call finds the vault as set-up left it.
  EXPECT_EQ(capture.count("waiting for the vault to be unlocked"), 1);
}

TEST_F(StartupSequence, EveryStateARowNamesIsRegistered) {
  start();
  for (const app::CommandDef& row : program_command_table()) {
    for (std::string_view state : row.states) {
      EXPECT_TRUE(shell_.states().has(state)) << row.name << " needs " << state;
    }
  }
}

TEST_F(StartupSequence, TheTableHasEachNameOnceAndIsTheInterfacesContract) {
  std::vector<app::CommandDef> table = app::subsystem_rows(program_subsystems());
  std::set<std::string_view> names;
  for (const app::CommandDef& row : table) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " appears twice";
  }
  std::ifstream in(TAMSU_COMMANDS_JSON, std::ios::binary);
  ASSERT_TRUE(in.good()) << TAMSU_COMMANDS_JSON;
  std::stringstream contract;
  contract << in.rdbuf();
  EXPECT_EQ(
      app::command_table_json(table, app::contract_record_types(), app::event_table()).text + "\n",
      contract.str());
}

TEST_F(StartupSequence, SessionRootAndSealingProfileAreSet) {
  start();
  auto folder = syncsafe::session_folder_of(profile_ / "sessions" / "tamsu-1" / "meta.json");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->folder, profile_ / "sessions" / "tamsu-1");
  // With a root registered, a "sessions" folder elsewhere holds no session.
  EXPECT_FALSE(
      syncsafe::session_folder_of(home_.path() / "elsewhere" / "sessions" / "tamsu-1" / "meta.json")
          .has_value());

  // The sealing state reads the profile it was given: a key listed there,
  // whose secret is held, becomes the active one.
  sealfile::SealingState& sealing = sealfile::sealing_state();
  sealfile::ContentKeyPair pair = sealfile::new_content_key_pair();
  std::ofstream(profile_ / ("content." + sealfile::content_key_id(pair.public_key) + ".pub"))
      << common::base64_encode(pair.public_key.bytes) << "\n";
  sealing.clear_active_content_key();
  ASSERT_TRUE(sealing.hold_content_key(pair.secret.clone()));
  auto active = sealing.active_content_key();
  sealing.clear_sealing_keys();
  sealing.clear_active_content_key();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->bytes, pair.public_key.bytes);
}

// Set-up chose the playback folder; a vault lock takes the live copy.
TEST_F(StartupSequence, ThePlaybackCopyGoesWhenTheVaultCloses) {
  start();
  sessions::PlaybackCopies* copies = sessions::playback_copies();
  ASSERT_NE(copies, nullptr) << "no memory-backed folder for playback here";
  std::ofstream(home_ / "meeting.opus") << "OggS pages";
  auto stream = sealfile::open_media_reader(home_ / "meeting.opus");
  ASSERT_TRUE(stream);
  auto copy = copies->write_copy("s1", *stream, [] { return true; });
  ASSERT_TRUE(copy);
  ASSERT_TRUE(std::filesystem::exists(*copy));
  auto vault = shell_.states().get<vault::VaultState>();
  ASSERT_NE(vault, nullptr);
  vault->hooks().run_closed({profile_, *vault});
  EXPECT_FALSE(std::filesystem::exists(*copy));
}

TEST_F(StartupSequence, OnboardingMarkerIsBackfilledAtSetUp) {
  ASSERT_TRUE(profile::write_bootstrap(user_, profile_.string()).has_value());
  std::ofstream(profile_ / "keys.vault.json") << "{}";
  start();
  EXPECT_TRUE(profile::onboarding_complete_exists(user_));
}

}  // namespace
}  // namespace tamsu::program
