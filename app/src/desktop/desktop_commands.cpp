// The desktop's rows: the update check.
#include "tamsu/app/desktop/update_check.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

std::vector<CommandDef> update_check_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(CommandDef{
      .name = "check_for_update",
      .mode = CommandMode::Async,
      .args = {},
      .states = {},
      .plain_errors = false,
      .handler = [](CommandContext& ctx) -> CommandResult {
        // Without a profile there is no address to ask.
        auto state = ctx.state<profile::AppState>();
        if (!state)
          return std::unexpected(AppError::config("update check: no update address is set"));
        auto info = check_for_update(*state);
        if (!info) return std::unexpected(info.error());
        return update_info_json(*info);
      },
      .reply = "UpdateInfo",
  });
  return rows;
}

}  // namespace tamsu::app
