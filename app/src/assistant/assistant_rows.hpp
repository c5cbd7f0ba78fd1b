// What the assistant's row files share: its errors as command failures,
// the guard around work on a pool thread, and the profile of a row.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/assistant/assistant_commands.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app::assistant_rows {

inline CommandResult assistant_failure(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}
inline CommandResult assistant_failure(const assistant::AssistantError& error) {
  return assistant_failure(app_error_from_assistant(error));
}

inline JsonText assistant_null() { return JsonText{"null"}; }

// A fault that escapes the work is the command's failure, never the pool
// thread's.
template <class Work>
CommandResult guarded_assistant_job(std::string_view job, Work&& work) {
  try {
    return work();
  } catch (const std::exception& fault) {
    return assistant_failure(
        AppError::config(fmt::format("{} task failed: {}", job, fault.what())));
  } catch (...) {
    return assistant_failure(AppError::config(fmt::format("{} task failed: unknown fault", job)));
  }
}

inline profile::AppState& assistant_app_state(CommandContext& ctx) {
  return *ctx.state<profile::AppState>();
}

}  // namespace tamsu::app::assistant_rows
