/*
 * Sends the speech level commands through a real dispatcher with JSON arguments, as the interface
 * would, and checks both the replies and the store on disk. No audio is involved: samples are
 * written to the store directly and overrides are set by command. This covers argument parsing,
 * clamping and the exact list text together.
 */
#include "tamsu/app/recording/speech_levels.hpp"

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

class SpeechLevelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = dir_.path();
    shell_.states().manage(std::make_shared<profile::AppState>(std::move(options)));
  }

  // Returns whether the command succeeded and its JSON text. The answer is read as soon as invoke
  // returns, so this suits only commands that respond before then; with no response it would be
  // false and an empty text.
  std::pair<bool, std::string> call(std::string_view name, std::string_view args) {
    auto value = json::parse_json(args);
    EXPECT_TRUE(value.has_value());
    // Shared by both responder callbacks, so it stays valid for as long as either of them exists.
    auto answer = std::make_shared<std::pair<bool, std::string>>();
    invoke(dispatcher_, InvokeCall{std::string(name), *value, "main",
                                   Responder(
                                       [answer](JsonText t) {
                                         *answer = {true, std::move(t.text)};
                                       },
                                       [answer](JsonText t) {
                                         *answer = {false, std::move(t.text)};
                                       })});
    return *answer;
  }

  tamsu::testing::TempDir dir_;
  InMemoryShell shell_;
  // Takes the address of the shell, so it is declared after it and destroyed before it.
  Dispatcher dispatcher_{DispatcherConfig{&shell_, {}, speech_level_command_rows()}};
};

TEST_F(SpeechLevelCommands, OverrideClampsClearsAndRefusesText) {
  struct Case {
    const char* dbfs;
    std::optional<float> stored;
  };
  // The order matters: null follows a stored -20.5 so that there is something to clear, and -30
  // comes last so that the call without dbfs has a value to clear as well.
  const Case cases[] = {
      {"5", 0.0f}, {"-80", -60.0f}, {"-20.5", -20.5f}, {"null", std::nullopt}, {"-30", -30.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbfs);
    const auto answer = call("speech_level_set_override",
                             std::string(R"({"device":"Desk Mic","dbfs":)") + c.dbfs + "}");
    ASSERT_TRUE(answer.first) << answer.second;
    const auto store = records::read_speech_levels(dir_.path());
    EXPECT_EQ(store.devices.at("Desk Mic").override_dbfs, c.stored);
  }
  // Absent clears too; a text is the dispatcher's argument error.
  ASSERT_TRUE(call("speech_level_set_override", R"({"device":"Desk Mic"})").first);
  EXPECT_EQ(records::read_speech_levels(dir_.path()).devices.at("Desk Mic").override_dbfs,
            std::nullopt);
  EXPECT_FALSE(call("speech_level_set_override", R"({"device":"Desk Mic","dbfs":"-20"})").first);
}

TEST_F(SpeechLevelCommands, ListRowsInKeyOrder) {
  // No file has been written yet, so a missing store must list as empty and not as an error.
  EXPECT_EQ(call("speech_levels_list", "{}"), (std::pair<bool, std::string>{true, "[]"}));

  // Sorted, the three samples are -30, -20 and -10, so the effective level is the middle one, -20.
  records::SpeechLevels store;
  using records::LevelSource;
  // Calibrations, then a meeting sample last: learned, median of all three.
  ASSERT_TRUE(records::record_level_sample(
      store, "B mic", {1, std::nullopt, LevelSource::Calibration, -30.0f, std::nullopt, false}));
  ASSERT_TRUE(records::record_level_sample(
      store, "B mic", {2, std::nullopt, LevelSource::Calibration, -10.0f, std::nullopt, false}));
  ASSERT_TRUE(records::record_level_sample(store, "B mic",
                                           {3, "s1", LevelSource::Meeting, -20.0f, -50.0f, false}));
  ASSERT_TRUE(records::write_speech_levels(dir_.path(), store).has_value());
  // Set after the store was written, so it also shows that an override keeps the other devices.
  // This device has no samples, and it is listed first although it was added last.
  ASSERT_TRUE(call("speech_level_set_override", R"({"device":"A pinned","dbfs":-25})").first);

  EXPECT_EQ(call("speech_levels_list", "{}").second,
            R"([{"device":"A pinned","effective_dbfs":-25.0,"source":"override","samples":0,)"
            R"("override_dbfs":-25.0},{"device":"B mic","effective_dbfs":-20.0,"source":"learned",)"
            R"("samples":3,"override_dbfs":null}])");
  // Of the type the interface's contract gives the reply.
  auto listed = json::parse_json(call("speech_levels_list", "{}").second);
  ASSERT_TRUE(listed);
  // Checks the parsed reply against the type declared in the command's own row; an empty problem
  // list means that they agree.
  EXPECT_EQ(contract_value_problems(dispatcher_.find("speech_levels_list")->reply, *listed,
                                    contract_record_types()),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tamsu::app
