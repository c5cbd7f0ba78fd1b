// Writes the command table's description, commands.json, for the
// interface's contract test: every wrapper of the interface must send
// exactly the argument keys of its command.
//   tamsu-commands-json OUT
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/syncsafe/files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tamsu-commands-json OUT\n");
    return 2;
  }
  std::vector<tamsu::app::CommandDef> table = tamsu::app::command_table();
  std::string text = tamsu::app::command_table_json(table).text + "\n";
  std::filesystem::path out(argv[1]);
  auto written = tamsu::syncsafe::write_atomic(out, tamsu::syncsafe::as_bytes(text));
  if (!written) {
    std::fprintf(stderr, "tamsu-commands-json: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
