// The program's whole command table: the core's rows, the audio rows and
// the finalization's rows. The
// program serves it (the window tests' `tamsu-automation` adds its own test
// rows) and tamsu-commands-json describes it for the interface, so both see
// the same rows.
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::program {

std::vector<app::CommandDef> program_command_table();

}  // namespace tamsu::program
