// The window tests' additions: WebDriver may drive the windows, and a page
// may ask the core for what a test needs to see or set up. None of this is
// in the shipped program.
#include "tamsu/shell/automation.hpp"

#include <fstream>
#include <string>

#include "extensions.hpp"
#include "tamsu/app/app_state.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/session_keys.hpp"

namespace tamsu::program {
namespace {

using app::ArgType;
using app::CommandContext;
using app::CommandDef;
using app::CommandMode;
using app::CommandResult;
using app::JsonText;

// Lets a test drive the core's event path end to end: the page asks, a task
// of the runtime emits, as real core code would.
CommandDef automation_emit_row() {
  return CommandDef{
      .name = "automation_emit",
      .mode = CommandMode::Async,
      .args = {{"event", ArgType::Text},
               {"payload", ArgType::Json},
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
  };
}

// Sends each of `messages` through the page's channel, then answers how many
// went, as a streaming command does.
CommandDef automation_echo_row() {
  return CommandDef{
      .name = "automation_echo",
      .mode = CommandMode::Async,
      .args = {{"messages", ArgType::Json}, {"onToken", ArgType::Channel}},
      .states = {},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const json::JsonValue::List* messages = ctx.json("messages").as_list();
        if (messages == nullptr) return std::unexpected(std::string("messages must be a list"));
        for (const json::JsonValue& message : *messages) {
          if (auto sent = ctx.channel("onToken").send(app::to_json_text(message)); !sent) {
            return std::unexpected(sent.error().message);
          }
        }
        return JsonText{std::to_string(messages->size())};
      },
  };
}

// The names of the program's own command table, in table order.
CommandDef automation_commands_row(std::span<const CommandDef> table) {
  json::JsonValue::List names;
  for (const CommandDef& row : table) names.emplace_back(std::string(row.name));
  std::string text = json::write_json_compact(json::JsonValue(std::move(names)));
  return CommandDef{
      .name = "automation_commands",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {},
      .plain_errors = true,
      .handler = [text](CommandContext&) -> CommandResult { return JsonText{text}; },
  };
}

// Stands in for unlocking the vault: the profile gets a content key, held
// in memory and active, as an opened vault leaves it.
CommandDef automation_hold_content_key_row() {
  return CommandDef{
      .name = "automation_hold_content_key",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"AppState"},
      .plain_errors = true,
      .handler = [](CommandContext& ctx) -> CommandResult {
        const std::filesystem::path profile = ctx.state<app::AppState>()->profile_dir();
        sealfile::SealingState& sealing = sealfile::sealing_state();
        sealing.set_sealing_profile(profile, "content.automation.active");
        sealfile::ContentKeyPair pair = sealfile::new_content_key_pair();
        std::ofstream(profile / ("content." + sealfile::content_key_id(pair.public_key) + ".pub"))
            << common::base64_encode(pair.public_key.bytes) << "\n";
        if (!sealing.hold_content_key(pair.secret.clone()))
          return std::unexpected(std::string("the key is held already"));
        sealing.set_active_content_key(pair.public_key);
        return JsonText{"null"};
      },
  };
}

}  // namespace

Extensions program_extensions(std::span<const CommandDef> table) {
  Extensions extensions;
  extensions.automation = shell::webdriver_automation();
  extensions.rows.push_back(automation_commands_row(table));
  extensions.rows.push_back(automation_emit_row());
  extensions.rows.push_back(automation_echo_row());
  extensions.rows.push_back(automation_hold_content_key_row());
  return extensions;
}

}  // namespace tamsu::program
