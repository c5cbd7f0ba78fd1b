// The program's subsystems, one entry each, in the order start-up walks
// them (within one set-up step, entries run in this order).
#pragma once

#include <memory>
#include <vector>

#include "tamsu/app/subsystem.hpp"
#include "tamsu/models/catalogue.hpp"

namespace tamsu::program {

struct ProgramOptions {
  // The model catalogue downloads use; null: the compiled one.
  std::shared_ptr<const models::Catalogue> model_catalogue;
  // Rows only one build of the program adds (the window tests' program).
  std::vector<app::CommandDef> extra_rows;
};

std::vector<app::Subsystem> program_subsystems(const ProgramOptions& options = {});

}  // namespace tamsu::program
