/*
 * Flattens the subsystems' row groups into one command table.
 */
#include "program_table.hpp"

#include "subsystems.hpp"

namespace tamsu::program {

std::vector<app::CommandDef> program_command_table() {
  return app::subsystem_rows(program_subsystems());
}

}  // namespace tamsu::program
