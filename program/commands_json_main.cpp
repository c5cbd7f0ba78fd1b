// Writes the interface contract, commands.json: the program's whole command
// table with each command's argument and reply types, the named record
// types and the events the core sends. The interface's build generates its
// types from it and its contract test checks every wrapper against it.
//   tamsu-commands-json OUT
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "program_table.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/syncsafe/files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsu-commands-json OUT\n");
    return 2;
  }
  // Without the automation rows: the interface has no wrappers for them.
  std::vector<tamsu::app::CommandDef> table = tamsu::program::program_command_table();
  std::vector<tamsu::app::RecordTypeSpec> types = tamsu::app::contract_record_types();
  std::vector<tamsu::app::EventSpec> events = tamsu::app::event_table();
  // The table test fails on these; the file is still written so that the
  // interface's contract test can name what is missing on its side too.
  for (const std::string& problem : tamsu::app::contract_problems(table, types, events))
    std::fprintf(stderr, "tamsu-commands-json: %s\n", problem.c_str());
  std::string text = tamsu::app::command_table_json(table, types, events).text + "\n";
  std::filesystem::path out(argv[1]);
  auto written = tamsu::syncsafe::write_atomic(out, tamsu::syncsafe::as_bytes(text));
  if (!written) {
    std::fprintf(stderr, "tamsu-commands-json: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
