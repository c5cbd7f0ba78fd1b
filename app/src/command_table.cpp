#include "tamsu/app/commands.hpp"

namespace tamsu::app {

std::vector<CommandDef> command_table() {
  // Each subsystem contributes its rows once its handlers exist.
  std::vector<CommandDef> table;
  for (CommandDef& row : shell_command_rows()) table.push_back(std::move(row));
  for (CommandDef& row : settings_command_rows()) table.push_back(std::move(row));
  return table;
}

}  // namespace tamsu::app
