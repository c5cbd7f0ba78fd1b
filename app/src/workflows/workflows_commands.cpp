#include "tamsu/app/workflows/workflows_commands.hpp"

#include <algorithm>
#include <optional>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/workflows/workflow_engine.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/workflows.hpp"
#include "tamsu/vault/vault_ops.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

CommandResult workflow_failure(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}

std::expected<std::any, std::string> read_workflow_arg(const json::JsonValue& value) {
  auto workflow = records::workflow_from_value(value);
  if (!workflow) return std::unexpected(workflow.error().to_string());
  return std::any(std::move(*workflow));
}

constexpr std::string_view kWorkflowKeys[] = {
    "id", "name", "enabled", "trigger", "condition", "actions", "created_at_unix_seconds"};
const RecordReader kWorkflowArg{"Workflow", read_workflow_arg, kWorkflowKeys};

workflows::StoreContext store_of(CommandContext& ctx) {
  workflows::StoreContext store;
  store.profile_dir = ctx.state<profile::AppState>()->profile_dir();
  return store;
}

CommandDef workflow_row(std::string_view name, std::vector<ArgSpec> args,
                        std::vector<std::string_view> states, CommandHandler handler,
                        std::string_view reply) {
  return CommandDef{
      .name = name,
      .mode = CommandMode::Async,
      .args = std::move(args),
      .states = std::move(states),
      .plain_errors = false,
      .handler = std::move(handler),
      .reply = reply,
  };
}

CommandResult upsert_workflow_command(CommandContext& ctx) {
  auto vault = ctx.state<vault::VaultState>();
  auto picks = ctx.state<DialogPicks>();
  if (!vault->is_unlocked()) return workflow_failure(AppError::vault_locked());
  const workflows::StoreContext store = store_of(ctx);
  // The steps fail with the command's own errors, which the store carries
  // back as a stand-in.
  std::optional<AppError> refused;
  workflows::UpsertSteps steps;
  steps.check_folders = [&](std::span<const std::string> folders) -> workflows::Result<void> {
    for (const std::string& folder : folders) {
      if (auto picked = picks->check(workflows::kOutputFolderPurpose, folder); !picked) {
        refused = picked.error();
        return std::unexpected(workflows::WorkflowError::config(fmt_app_error(*refused)));
      }
    }
    return {};
  };
  steps.approve_folders = [&](std::span<const std::string> folders) -> workflows::Result<void> {
    auto added = vault::update_vault_keys(
        store.profile_dir, *vault,
        [&](records::DecryptedKeys& keys) -> std::expected<void, vault::VaultError> {
          for (const std::string& folder : folders) {
            std::string canonical = workflows::canonical_output_folder(folder);
            auto& approved = keys.workflow_output_dirs;
            if (std::find(approved.begin(), approved.end(), canonical) == approved.end()) {
              approved.push_back(std::move(canonical));
            }
          }
          return {};
        });
    if (!added) {
      const vault::VaultError& error = added.error();
      refused = error.kind == vault::VaultErrorKind::Locked ? AppError::vault_locked()
                : error.kind == vault::VaultErrorKind::Io   ? AppError::io(error.text)
                                                            : AppError::config(error.text);
      return std::unexpected(workflows::WorkflowError::config(fmt_app_error(*refused)));
    }
    return {};
  };
  auto saved = workflows::upsert_workflow(store, ctx.record<records::Workflow>("req"), steps);
  if (!saved) return workflow_failure(refused ? *refused : app_error_from_workflows(saved.error()));
  // One pick approves one save.
  if (!saved->new_folders.empty()) picks->take(workflows::kOutputFolderPurpose);
  return JsonText{records::serialize_workflow(saved->workflow)};
}

}  // namespace

AppError app_error_from_workflows(const workflows::WorkflowError& error) {
  return error.kind == workflows::WorkflowError::Kind::Io ? AppError::io(error.text)
                                                          : AppError::config(error.text);
}

std::vector<CommandDef> workflow_command_rows() {
  std::vector<CommandDef> rows;
  rows.push_back(workflow_row(
      "workflows_list", {}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        auto file = workflows::load_workflows(ctx.state<profile::AppState>()->profile_dir());
        if (!file) return workflow_failure(app_error_from_workflows(file.error()));
        return JsonText{records::serialize_workflow_list(file->workflows)};
      },
      "Workflow[]"));
  rows.push_back(workflow_row("workflow_upsert", {{"req", ArgType::Record, &kWorkflowArg}},
                              {"AppState", "VaultState", "DialogPicks"}, upsert_workflow_command,
                              "Workflow"));
  rows.push_back(workflow_row(
      "workflow_delete", {{"id", ArgType::Text}}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        if (auto gone = workflows::delete_workflow(store_of(ctx), ctx.text("id")); !gone)
          return workflow_failure(app_error_from_workflows(gone.error()));
        return JsonText{"null"};
      },
      "null"));
  rows.push_back(workflow_row(
      "workflow_history_read", {{"limit", ArgType::U64}, {"skip", ArgType::U64}}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        const auto records = workflow_history_page(ctx.shell(), *ctx.state<profile::AppState>(),
                                                   ctx.u64("limit"), ctx.u64("skip"));
        std::string reply = "[";
        for (const records::WorkflowRunRecord& record : records) {
          std::string line = records::serialize_workflow_run_record(record);
          if (!line.empty() && line.back() == '\n') line.pop_back();
          if (reply.size() > 1) reply.push_back(',');
          reply += line;
        }
        reply.push_back(']');
        return JsonText{std::move(reply)};
      },
      "WorkflowRunRecord[]"));
  rows.push_back(workflow_row(
      "workflow_queue_state", {}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        auto file = workflows::load_workflow_queue(
            workflow_queue_context(ctx.shell(), ctx.state<profile::AppState>()->profile_dir()));
        if (!file) return workflow_failure(app_error_from_workflows(file.error()));
        return JsonText{records::serialize_queued_run_list(file->runs)};
      },
      "QueuedRun[]"));
  return rows;
}

}  // namespace tamsu::app
