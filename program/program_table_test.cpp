/*
 * Checks the assembled command table against the typed contract, a list of expected names and the
 * subsystems it is built from. The name checks go through a set, which also exposes duplicates.
 */
#include "program_table.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "subsystems.hpp"

namespace tamsu::program {
namespace {

std::set<std::string> names_of(const std::vector<app::CommandDef>& table) {
  std::set<std::string> names;
  for (const app::CommandDef& row : table) {
    // emplace reports false for a name already present; EXPECT lets the loop go on and report
    // further duplicates.
    EXPECT_TRUE(names.emplace(row.name).second) << row.name << " is registered twice";
  }
  return names;
}

TEST(ProgramTable, EveryRowAndEventOfTheProgramIsTyped) {
  std::vector<app::CommandDef> table = program_command_table();
  std::vector<std::string> problems =
      app::contract_problems(table, app::contract_record_types(), app::event_table());
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

TEST(ProgramTable, HoldsTheRowsTheCoreTableLeavesToTheProgram) {
  std::set<std::string> names = names_of(program_command_table());
  for (const char* name :
       {"start_mic_meter", "stop_mic_meter", "calibrate_speech_level", "speech_levels_list",
        "speech_level_set_override", "build_info", "start_recording",
        "recording_finalize_and_summarize", "recording_resume_finalize", "mark_session_complete",
        "read_finalize_status", "retry_finalize", "finalize_recovery"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_FALSE(names.contains("automation_emit"));
  // Every group of every entry, none lost or doubled by the ordering.
  std::size_t rows = 0;
  for (const app::Subsystem& entry : program_subsystems()) {
    for (const app::RowGroup& group : entry.rows) rows += group.rows().size();
  }
  // The set drops repeats, so sizes match only when nothing is missing or doubled: groups of 3 and
  // 2 rows must give 5 names.
  EXPECT_EQ(names.size(), rows);
}

}  // namespace
}  // namespace tamsu::program
