// What the assistant gives the finalization: the summary of a finished
// recording (not forced, with the run's provider and model) and its
// chapters. Neither registers an AI job.
#pragma once

#include "tamsu/app/shell_port.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::app {

// The summarizing and chaptering stages, over the states the shell holds
// when the stage runs; their failures are the texts of their AppErrors.
// `stop` ends their provider requests and rate-limit waits early (the
// program's exit), as it ends the run before its next stage.
void put_finalize_assistant(ShellPort& shell, profile::AppState& app,
                            finalize::FinalizeServices& services,
                            const runtime::CancellationToken& stop);

}  // namespace tamsu::app
