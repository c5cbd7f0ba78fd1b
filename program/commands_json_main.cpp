// Writes the interface contract, commands.json: the program's whole command
// table with each command's argument and reply types, the named record
// types and the events the core sends. The interface's build generates its
// types from it and its contract test checks every wrapper against it.
// With --check-events it reads the emit calls of the core's sources under
// SOURCE_ROOT instead, and fails on a name the event table lacks: the
// interface would know neither the event nor its payload's type.
//   tamsu-commands-json OUT
//   tamsu-commands-json --check-events SOURCE_ROOT
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "emitted_events.hpp"
#include "program_table.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace {

int check_events(const std::filesystem::path& root) {
  const std::vector<std::filesystem::path> files = tamsu::program::core_sources(root);
  if (files.empty()) {
    std::fprintf(stderr, "tamsu-commands-json: no sources under %s\n", root.c_str());
    return 1;
  }
  tamsu::program::EmittedEventScan scan;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    scan.add(std::filesystem::relative(file, root).string(), text);
  }
  std::vector<std::string> table;
  for (const tamsu::app::EventSpec& event : tamsu::app::event_table())
    table.emplace_back(event.name);
  const auto missing = tamsu::program::events_missing_from(scan.events(), table);
  for (const tamsu::program::EmittedEvent& event : missing) {
    std::fprintf(stderr, "%s: error: the core sends \"%s\", which the event table lacks\n",
                 event.where.c_str(), event.name.c_str());
  }
  return missing.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--check-events") return check_events(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsu-commands-json OUT | --check-events SOURCE_ROOT\n");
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
