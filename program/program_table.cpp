#include "program_table.hpp"

#include <string>

#include "tamsu/app/recording_capture.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::program {
namespace {

#ifdef TAMSU_ENABLE_AUTOMATION
// Lets a test drive the core's event path end to end: the page asks, a task
// of the runtime emits, as real core code would.
app::CommandDef automation_emit_row() {
  using namespace app;
  return CommandDef{
      .name = "automation_emit",
      .mode = CommandMode::Async,
      .args = {{"event", ArgType::Text},
               {"payload", ArgType::Json, nullptr, "unknown"},
               {"target", ArgType::OptionalText}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        std::string payload = json::write_json_compact(ctx.json("payload"));
        const std::string* target = ctx.optional_text("target");
        auto sent = target != nullptr ? ctx.shell().emit_to(*target, ctx.text("event"), payload)
                                      : ctx.shell().emit_all(ctx.text("event"), payload);
        if (!sent) return std::unexpected(sent.error().message);
        return JsonText{"null"};
      },
      .reply = "null",
  };
}

// Sends each of `messages` through the page's channel, then answers how many
// went, as a streaming command does.
app::CommandDef automation_echo_row() {
  using namespace app;
  return CommandDef{
      .name = "automation_echo",
      .mode = CommandMode::Async,
      .args = {{"messages", ArgType::Json, nullptr, "unknown[]"}, {"onToken", ArgType::Channel}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const json::JsonValue::List* messages = ctx.json("messages").as_list();
        if (messages == nullptr) return std::unexpected(std::string("messages must be a list"));
        for (const json::JsonValue& message : *messages) {
          if (auto sent = ctx.channel("onToken").send(to_json_text(message)); !sent) {
            return std::unexpected(sent.error().message);
          }
        }
        return JsonText{std::to_string(messages->size())};
      },
      .reply = "number",
  };
}
#endif

}  // namespace

std::vector<app::CommandDef> program_command_table(bool automation) {
  std::vector<app::CommandDef> table = app::command_table();
  for (app::CommandDef& row : app::audio_command_rows()) table.push_back(std::move(row));
#ifdef TAMSU_ENABLE_AUTOMATION
  if (automation) {
    table.push_back(automation_emit_row());
    table.push_back(automation_echo_row());
  }
#else
  (void)automation;
#endif
  return table;
}

}  // namespace tamsu::program
