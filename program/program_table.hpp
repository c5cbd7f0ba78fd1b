// The program's whole command table: the core's rows, the audio rows, and in
// a tree built for window tests the automation rows. The program serves it
// and tamsu-commands-json describes it for the interface, so both see the
// same rows.
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"

namespace tamsu::program {

// `automation`: add the rows a WebDriver session uses to drive the event and
// channel paths; only a tree built with the automation hook has them.
std::vector<app::CommandDef> program_command_table(bool automation);

}  // namespace tamsu::program
