// The webhook destination rows: list, save and delete a destination, push a
// session to one, read the delivery history. Saving, deleting and pushing
// write files or post, so they run off the window thread.
//
//   entry.rows = {{RowPlace::Integrations, app::integration_command_rows}};
#pragma once

#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/integrations/integrations.hpp"

namespace tamsu::app {

std::vector<CommandDef> integration_command_rows();

// Each kind as the command layer's kind of the same name.
AppError app_error_from_integration(const integrations::IntegrationError& error);

}  // namespace tamsu::app
