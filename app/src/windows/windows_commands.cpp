// The window rows: show_mini_window, show_main_window, show_reminder_window,
// reminder_payload, reminder_action.
#include <fmt/format.h>

#include "tamsu/app/windows/windows.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

}  // namespace

namespace {

// Success carries no data, so the reply is the JSON text null. On failure the error string is
// moved into a CommandFailure, so done must not be read afterwards.
CommandResult window_result(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(CommandFailure(std::move(done.error())));
  return JsonText{"null"};
}

// Rows start as Sync with plain errors. A row that needs another mode changes the returned
// definition before it is added, as reminder_action does below.
CommandDef window_row(std::string_view name, std::vector<ArgSpec> args,
                      std::vector<std::string_view> states, CommandHandler handler,
                      std::string_view reply = "null") {
  return CommandDef{
      .name = name,
      .mode = CommandMode::Sync,
      .args = std::move(args),
      .states = std::move(states),
      .plain_errors = true,
      .handler = std::move(handler),
      .reply = reply,
  };
}

}  // namespace

std::vector<CommandDef> window_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(window_row("show_mini_window", {}, {}, [](CommandContext& ctx) -> CommandResult {
    return window_result(show_mini_window(ctx.shell()));
  }));
  // The command runs present_window, which does more than show main: it hides the mini bar first
  // and restores main when it is minimised.
  rows.push_back(window_row("show_main_window", {}, {}, [](CommandContext& ctx) -> CommandResult {
    return window_result(present_window(ctx.shell()));
  }));
  rows.push_back(window_row("show_reminder_window", {{"title", ArgType::Text}}, {},
                            [](CommandContext& ctx) -> CommandResult {
                              const std::string& title = ctx.text("title");
                              // The title is left out of the log line; it goes only into the
                              // prompt.
                              TAMSU_INFO(kTarget, "reminder: showing popup");
                              return window_result(show_reminder(ctx.shell(), CalendarPrompt{title},
                                                                 kReminderHeight));
                            }));
  rows.push_back(window_row(
      "reminder_payload", {}, {"ReminderState"},
      [](CommandContext& ctx) -> CommandResult {
        // The state pointer is used without a null check, so the handler relies on the row naming
        // ReminderState among its states.
        return JsonText{reminder_payload_json(ctx.state<ReminderState>()->get())};
      },
      "ReminderPayload | null"));
  // A snooze or "never" rewrites this machine's settings under their lock:
  // that belongs on the runtime, not the window thread.
  CommandDef action =
      window_row("reminder_action", {{"choice", ArgType::Text}}, {"AppState"},
                 [](CommandContext& ctx) -> CommandResult {
                   return window_result(reminder_action(ctx.shell(), ctx.text("choice")));
                 });
  // window_row has set Sync, so the mode must change before the row is moved into the list.
  action.mode = CommandMode::Async;
  rows.push_back(std::move(action));
  return rows;
}

}  // namespace tamsu::app
