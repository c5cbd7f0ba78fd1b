/*
 * Answers the interface's commands for integrations: list, save, delete, push a meeting and read
 * the delivery history. Each handler fetches the states it needs from the command context, calls
 * the integrations library and turns the result into JSON text or an `AppError`. The table at the
 * end ties each handler to its command name, argument types and required states, and wraps those
 * that write to the profile. The history handler also joins in meeting titles from the library
 * index.
 */
#include "tamsu/app/integrations/integrations_commands.hpp"

#include <any>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "tamsu/app/profile_writes.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/library_index.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/integrations.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

// The value inside the `std::any` must be exactly `records::UpsertIntegration`, the type the
// upsert handler asks the context for.
std::expected<std::any, std::string> read_upsert_arg(const json::JsonValue& value) {
  auto request = records::upsert_integration_from_value(value);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::any(std::move(*request));
}

// The command row keeps the address of this reader, so it has to live as long as the program.
const RecordReader kUpsertArg{"UpsertIntegration", read_upsert_arg};

// The rows that run as tasks declare no states (as their interface rows
// say); the program registers both, so a missing one is only a set-up
// fault, answered as an error rather than followed.
struct Held {
  std::shared_ptr<profile::AppState> app;
  std::shared_ptr<vault::VaultState> vault;
};

// The vault is looked at first, so with both states missing the answer is that the vault is
// locked.
std::expected<Held, AppError> held_states(CommandContext& ctx) {
  Held held{ctx.state<profile::AppState>(), ctx.state<vault::VaultState>()};
  if (!held.vault) return std::unexpected(AppError::vault_locked());
  if (!held.app) return std::unexpected(AppError::config("the profile is not open"));
  return held;
}

CommandResult view_text(const records::IntegrationView& view) {
  auto text = records::integration_view_json(view);
  if (!text) return std::unexpected(AppError::config(text.error().to_string()));
  return JsonText{std::move(*text)};
}

// Follows the vault pointer without a test, relying on the row to name `VaultState`; the handlers
// whose rows name no states go through `held_states` instead.
CommandResult list_integrations(CommandContext& ctx) {
  auto views = integrations::list_integrations(*ctx.state<vault::VaultState>());
  if (!views) return std::unexpected(app_error_from_integration(views.error()));
  auto text = json::write_json_compact(*views, [](json::Writer& w, const auto& list) {
    w.write_list(list, records::serialize_integration_view);
  });
  if (!text) return std::unexpected(AppError::config(text.error().to_string()));
  return JsonText{std::move(*text)};
}

CommandResult upsert_integration(CommandContext& ctx) {
  const auto& request = ctx.record<records::UpsertIntegration>("req");
  auto held = held_states(ctx);
  if (!held) return std::unexpected(std::move(held.error()));
  auto saved = integrations::upsert_integration(held->app->profile_dir(), *held->vault, request);
  if (!saved) return std::unexpected(app_error_from_integration(saved.error()));
  return view_text(*saved);
}

// The result carries no data, so success is the JSON text `null`, as the row's reply says.
CommandResult delete_integration(CommandContext& ctx) {
  auto held = held_states(ctx);
  if (!held) return std::unexpected(std::move(held.error()));
  auto done =
      integrations::delete_integration(held->app->profile_dir(), *held->vault, ctx.text("id"));
  if (!done) return std::unexpected(app_error_from_integration(done.error()));
  return JsonText{"null"};
}

CommandResult integration_push(CommandContext& ctx) {
  auto held = held_states(ctx);
  if (!held) return std::unexpected(std::move(held.error()));
  const auto profile = held->app->profile_dir();
  const std::string& session_id = ctx.text("sessionId");
  // The id is resolved to its folder before the push, so an id that is refused here ends the
  // command with nothing sent.
  auto folder = session_dir_for_id(profile, session_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto pushed = integrations::integration_push(*held->vault, profile, *folder, session_id,
                                               ctx.text("integrationId"), {});
  if (!pushed) return std::unexpected(app_error_from_integration(pushed.error()));
  return JsonText{"null"};
}

// The history lies in the clear, so its lines name no meeting; the titles
// come from the sealed library's index, and none while it is locked or
// once the session is gone.
void fill_meeting_titles(const IntegrationServices* services,
                         std::vector<records::IntegrationHistoryEntry>& entries) {
  // On this return and the next the entries stay as they were read; a missing title source does
  // not fail the history command.
  if (entries.empty() || services == nullptr || !services->library_context) return;
  auto rows = library::load_library_index(services->library_context());
  // Two tests: the load itself may fail, or it may succeed and hold no index.
  if (!rows || !*rows) return;
  // Keys and values point into `rows`, so the map must not outlive it. The map makes each lookup
  // constant on average, instead of a walk through the library for every entry. If an id occurs
  // twice, `emplace` keeps the first row.
  std::unordered_map<std::string_view, const std::optional<std::string>*> titles;
  titles.reserve((*rows)->size());
  for (const auto& row : **rows) titles.emplace(row.session_id, &row.title);
  for (auto& entry : entries) {
    const auto found = titles.find(entry.session_id);
    // Set in every case, so an entry whose session is not in the index ends with no title whatever
    // it held before.
    entry.meeting_title = found == titles.end() ? std::nullopt : *found->second;
  }
}

CommandResult integration_history(CommandContext& ctx) {
  const auto& app = *ctx.state<profile::AppState>();
  auto entries =
      integrations::read_integration_history(app.profile_dir(), ctx.u64("limit"), ctx.u64("skip"));
  // The row does not name `IntegrationServices`, so the pointer may be null here, which the callee
  // accepts. This must come before the entries are written as JSON.
  fill_meeting_titles(ctx.state<IntegrationServices>().get(), entries);
  auto text = json::write_json_compact(entries, [](json::Writer& w, const auto& list) {
    w.write_list(list, records::write_history_entry);
  });
  if (!text) return std::unexpected(AppError::config(text.error().to_string()));
  return JsonText{std::move(*text)};
}

}  // namespace

AppError app_error_from_integration(const integrations::IntegrationError& error) {
  using Kind = integrations::IntegrationError::Kind;
  switch (error.kind) {
    case Kind::Locked:
      return AppError::vault_locked();
    case Kind::Provider:
      return AppError::provider(error.text);
    case Kind::Io:
      return AppError::io(error.text);
    // The error's text may carry the words before the id, while `session_not_found` is given the
    // id alone: "session not found: tamsu-5" becomes "tamsu-5", and a text without the prefix
    // passes unchanged.
    case Kind::SessionNotFound: {
      constexpr std::string_view kPrefix = "session not found: ";
      std::string_view id = error.text;
      if (id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
      return AppError::session_not_found(std::string(id));
    }
    // Leaves the switch for the return at the end, which also answers for a value outside the
    // enum.
    case Kind::Config:
      break;
  }
  return AppError::config(error.text);
}

// The argument names here must match those the handlers ask the context for, and `.reply` must
// match the JSON they write; neither is checked at compile time.
std::vector<CommandDef> integration_command_rows() {
  // The rows that write the integrations into the vault: never while the
  // profile moves.
  constexpr std::string_view kSavingIntegrations =
      "an integration is being saved \u2014 try again in a moment";
  // A push marks the meeting sent and adds a history line.
  constexpr std::string_view kSendingMeeting =
      "a meeting is being sent to an integration \u2014 try again in a moment";
  std::vector<CommandDef> rows;
  // The three rows that write go through `writes_profile`, each with the message for its kind of
  // work.
  rows.push_back(CommandDef{
      .name = "delete_integration",
      .mode = CommandMode::Async,
      .args = {{"id", ArgType::Text}},
      .states = {},
      .plain_errors = false,
      .handler = writes_profile(kSavingIntegrations, delete_integration),
      .reply = "null",
  });
  // Only reads, so it is not wrapped. It names `AppState` because its handler follows that pointer
  // untested.
  rows.push_back(CommandDef{
      .name = "integration_history",
      .mode = CommandMode::Async,
      .args = {{"limit", ArgType::U64}, {"skip", ArgType::U64}},
      .states = {"AppState"},
      .plain_errors = false,
      .handler = integration_history,
      .reply = "IntegrationHistoryEntry[]",
  });
  rows.push_back(CommandDef{
      .name = "integration_push",
      .mode = CommandMode::Async,
      .args = {{"sessionId", ArgType::Text}, {"integrationId", ArgType::Text}},
      .states = {},
      .plain_errors = false,
      .handler = writes_profile(kSendingMeeting, integration_push),
      .reply = "null",
  });
  // The one row that runs in `Sync` mode; it takes no arguments and reads from the vault alone.
  rows.push_back(CommandDef{
      .name = "list_integrations",
      .mode = CommandMode::Sync,
      .args = {},
      .states = {"VaultState"},
      .plain_errors = false,
      .handler = list_integrations,
      .reply = "IntegrationView[]",
  });
  // The record argument carries its reader, so the handler gets a typed request and never sees the
  // raw JSON.
  rows.push_back(CommandDef{
      .name = "upsert_integration",
      .mode = CommandMode::Async,
      .args = {{"req", ArgType::Record, &kUpsertArg}},
      .states = {},
      .plain_errors = false,
      .handler = writes_profile(kSavingIntegrations, upsert_integration),
      .reply = "IntegrationView",
  });
  return rows;
}

}  // namespace tamsu::app
