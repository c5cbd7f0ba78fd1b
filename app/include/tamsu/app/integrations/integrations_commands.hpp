// The webhook destination rows: list, save and delete a destination, push a
// session to one, read the delivery history. Saving, deleting and pushing
// write files or post, so they run off the window thread.
//
//   offers.offer(std::make_shared<app::IntegrationServices>(...));
//   entry.rows = {{RowPlace::Integrations, app::integration_command_rows}};
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/integrations/integrations.hpp"
#include "tamsu/library/library.hpp"

namespace tamsu::app {

// What the rows take from outside their folder, offered by the program's
// "integrations" entry: the library's reading context, by which the
// history names its meetings (without it the history has no titles).
struct IntegrationServices {
  static constexpr std::string_view state_name = "IntegrationServices";
  std::function<library::LibraryContext()> library_context;
};

std::vector<CommandDef> integration_command_rows();

// Each kind as the command layer's kind of the same name.
AppError app_error_from_integration(const integrations::IntegrationError& error);

}  // namespace tamsu::app
