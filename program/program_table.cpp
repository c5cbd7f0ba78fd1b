#include "program_table.hpp"

#include "tamsu/app/finalize_commands.hpp"
#include "tamsu/app/recording_capture.hpp"

namespace tamsu::program {

std::vector<app::CommandDef> program_command_table() {
  std::vector<app::CommandDef> table = app::command_table();
  for (app::CommandDef& row : app::audio_command_rows()) table.push_back(std::move(row));
  for (app::CommandDef& row : app::finalize_command_rows()) table.push_back(std::move(row));
  return table;
}

}  // namespace tamsu::program
