// What sets one build of the program apart from the other: the shipped
// `tamsu` links shipped.cpp (nothing added), the window tests'
// `tamsu-automation` links automation.cpp (a WebDriver hook and a few
// command rows that let a test reach into the core). Everything else is the
// same code, compiled once.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/shell/gtk_shell.hpp"

namespace tamsu::program {

struct Extensions {
  // Null in the shipped program.
  std::shared_ptr<shell::AutomationHook> automation;
  // Rows added to the command table.
  std::vector<app::CommandDef> rows;
};

// `table` is the program's own command table, before the rows added here.
Extensions program_extensions(std::span<const app::CommandDef> table);

}  // namespace tamsu::program
