/*
 * Wraps a command handler so that a call first enters the profile writer gate and keeps the pass
 * until the handler returns; a refusal becomes a config error.
 */
#include "tamsu/app/profile_writes.hpp"

#include <string>
#include <utility>

#include "tamsu/common/writer_gate.hpp"

namespace tamsu::app {

CommandHandler writes_profile(std::string_view what, CommandHandler handler) {
  return [what = std::string(what),
          handler = std::move(handler)](CommandContext& ctx) -> CommandResult {
    auto pass = common::profile_writer_gate().enter(what);
    if (!pass) return std::unexpected(CommandFailure(AppError::config(std::move(pass.error()))));
    return handler(ctx);
  };
}

}  // namespace tamsu::app
