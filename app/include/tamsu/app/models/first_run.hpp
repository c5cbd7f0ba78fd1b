// What the first run asks of the models: the readiness facts and the
// set-up of the speech model and the built-in model, the body of the
// profile's onboarding port. Both may wait for the capability probe: their
// callers run them on the blocking pool.
#pragma once

#include <expected>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/models/first_run.hpp"

namespace tamsu::app {

// Reads only. Without the profile state, the facts of nothing installed.
models::ReadinessFacts compute_readiness_facts(ShellPort& shell);

// Makes the built-in model this machine's provider when it is installed and
// can run; makes the first-run speech model active; queues what is missing
// and can be downloaded and is not queued already. Answers the facts as
// they were before. Fails with "save settings: {}" (Io) or the queue's
// error.
[[nodiscard]] std::expected<models::ReadinessFacts, AppError> apply_first_run_models(
    ShellPort& shell);

}  // namespace tamsu::app
