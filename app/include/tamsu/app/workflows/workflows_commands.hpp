// The rows through which the interface lists, saves and deletes the user's
// workflows (`workflows_list`, `workflow_upsert`, `workflow_delete`) over
// the workflows store. Each reads or writes `workflows.json`, so none runs
// on the window thread.
//
//   entry.rows = {{RowPlace::Workflows, app::workflow_command_rows}};
#pragma once

#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/vault/vault_state.hpp"
#include "tamsu/workflows/store.hpp"

namespace tamsu::app {

AppError app_error_from_workflows(const workflows::WorkflowError& error);
// A failure of the key set, which holds the approved output folders.
AppError app_error_from_key_set(const vault::VaultError& error);

std::vector<CommandDef> workflow_command_rows();

}  // namespace tamsu::app
