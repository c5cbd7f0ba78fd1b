/*
 * Defines the commands that list, save and delete workflows and read their history and queue.
 * Saving is the involved one: an output folder must have been picked by the user in a dialog, and
 * its canonical path is then added to the approvals in the vault's key set, where a run looks it
 * up. The save therefore needs an unlocked vault, checks the picks, approves the folders and uses
 * up the pick once the workflow is stored. Errors from the store and the vault are turned into
 * AppError on the way out.
 */
#include "tamsu/app/workflows/workflows_commands.hpp"

#include <algorithm>
#include <optional>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/profile_writes.hpp"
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

// The value is wrapped in std::any, and the handler takes it back with
// ctx.record<records::Workflow>; the two types must stay the same.
std::expected<std::any, std::string> read_workflow_arg(const json::JsonValue& value) {
  auto workflow = records::workflow_from_value(value);
  if (!workflow) return std::unexpected(workflow.error().to_string());
  return std::any(std::move(*workflow));
}

constexpr std::string_view kWorkflowKeys[] = {
    "id", "name", "enabled", "trigger", "condition", "actions", "created_at_unix_seconds"};
// The argument list of workflow_upsert keeps a pointer to this reader, so it has to live as long
// as the program.
const RecordReader kWorkflowArg{"Workflow", read_workflow_arg, kWorkflowKeys};

workflows::StoreContext store_of(CommandContext& ctx) {
  workflows::StoreContext store;
  store.profile_dir = ctx.state<profile::AppState>()->profile_dir();
  return store;
}

// Workflow rows touch files, so they are all Async. plain_errors is off, since these handlers fail
// with a structured AppError and not a bare string.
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

// Adds the folders' canonical paths to the key set's approvals; the set is
// written only when one of them is not there yet.
std::expected<void, AppError> approve_output_folders(const std::filesystem::path& profile,
                                                     vault::VaultState& vault,
                                                     std::span<const std::string> folders) {
  // The callback's bool tells change_vault_keys whether the keys were changed.
  auto added = vault::change_vault_keys(
      profile, vault, [&](records::DecryptedKeys& keys) -> std::expected<bool, vault::VaultError> {
        bool changed = false;
        for (const std::string& folder : folders) {
          // Comparing canonical paths means that two spellings of one folder count as one
          // approval.
          std::string canonical = workflows::canonical_output_folder(folder);
          auto& approved = keys.workflow_output_dirs;
          // Searches the list that the loop is adding to, so a folder given twice in the same call
          // is added once.
          if (std::find(approved.begin(), approved.end(), canonical) == approved.end()) {
            approved.push_back(std::move(canonical));
            changed = true;
          }
        }
        return changed;
      });
  if (added) return {};
  return std::unexpected(app_error_from_key_set(added.error()));
}

// The folders the workflow already had that the user has just picked again.
// Such a folder needs no pick to be kept, so the store does not approve it;
// but one the key set does not approve (typed into the file, or approved
// where its path led before) must become approved by the pick, as the
// run's refusal asks of the user.
std::vector<std::string> picked_again(const workflows::StoreContext& store,
                                      const DialogPicks& picks, const records::Workflow& request) {
  std::vector<std::string> picked;
  for (const records::ActionStep& step : request.actions) {
    // Only prompt steps that write to a folder matter here; other steps have no folder to approve.
    const auto* run = std::get_if<records::RunPromptStep>(&step);
    if (!run || !run->write_to_dir) continue;
    const std::string& folder = *run->write_to_dir;
    // The folder must match a pick made for the output folder purpose. Two steps that write to the
    // same folder give one entry.
    if (picks.check(workflows::kOutputFolderPurpose, folder) &&
        std::find(picked.begin(), picked.end(), folder) == picked.end()) {
      picked.push_back(folder);
    }
  }
  // Without a picked folder the workflows file need not be read at all.
  if (picked.empty()) return picked;
  auto stored = workflows::load_workflows(store.profile_dir);
  if (!stored) return {};
  const std::vector<std::string> fresh = workflows::new_output_folders(*stored, request);
  // Drops the folders that are new to the workflow, since the store has those approved through
  // approve_folders. With A already stored and B new, both picked, only A is returned.
  std::erase_if(picked, [&](const std::string& folder) {
    return std::find(fresh.begin(), fresh.end(), folder) != fresh.end();
  });
  return picked;
}

CommandResult upsert_workflow_command(CommandContext& ctx) {
  auto vault = ctx.state<vault::VaultState>();
  auto picks = ctx.state<DialogPicks>();
  // Checked before anything else, because approving a folder means changing the vault's keys.
  if (!vault->is_unlocked()) return workflow_failure(AppError::vault_locked());
  const workflows::StoreContext store = store_of(ctx);
  const auto& request = ctx.record<records::Workflow>("req");
  // This has to run before the save. Afterwards the stored workflow would already contain the new
  // folders, and they would all look like ones picked again.
  const std::vector<std::string> again = picked_again(store, *picks, request);
  if (!again.empty()) {
    if (auto approved = approve_output_folders(store.profile_dir, *vault, again); !approved)
      return workflow_failure(std::move(approved.error()));
  }
  // The steps fail with the command's own errors, which the store carries
  // back as a stand-in.
  std::optional<AppError> refused;
  // Both steps capture this function's locals by reference, so they are good only for the
  // upsert_workflow call below.
  workflows::UpsertSteps steps;
  steps.check_folders = [&](std::span<const std::string> folders) -> workflows::Result<void> {
    for (const std::string& folder : folders) {
      // check only looks at the pick and does not use it up, so several folders can be tested
      // against it; take comes after the save.
      if (auto picked = picks->check(workflows::kOutputFolderPurpose, folder); !picked) {
        refused = picked.error();
        return std::unexpected(workflows::WorkflowError::config(fmt_app_error(*refused)));
      }
    }
    return {};
  };
  steps.approve_folders = [&](std::span<const std::string> folders) -> workflows::Result<void> {
    // The error is kept in refused before its text goes to the store, which can carry only a
    // workflow error.
    if (auto approved = approve_output_folders(store.profile_dir, *vault, folders); !approved) {
      refused = std::move(approved.error());
      return std::unexpected(workflows::WorkflowError::config(fmt_app_error(*refused)));
    }
    return {};
  };
  auto saved = workflows::upsert_workflow(store, request, steps);
  // refused wins, because the store's copy has become a config error: a vault that was locked
  // meanwhile would otherwise no longer be reported as locked.
  if (!saved) return workflow_failure(refused ? *refused : app_error_from_workflows(saved.error()));
  // One pick approves one save.
  if (!saved->new_folders.empty() || !again.empty()) picks->take(workflows::kOutputFolderPurpose);
  return JsonText{records::serialize_workflow(saved->workflow)};
}

}  // namespace

// Only the Io kind survives the change; every other kind becomes a config error with the same
// text.
AppError app_error_from_workflows(const workflows::WorkflowError& error) {
  return error.kind == workflows::WorkflowError::Kind::Io ? AppError::io(error.text)
                                                          : AppError::config(error.text);
}

// Locked becomes the app's own locked error and drops the vault's text. Io stays Io, and the rest
// become config errors.
AppError app_error_from_key_set(const vault::VaultError& error) {
  return error.kind == vault::VaultErrorKind::Locked ? AppError::vault_locked()
         : error.kind == vault::VaultErrorKind::Io   ? AppError::io(error.text)
                                                     : AppError::config(error.text);
}

std::vector<CommandDef> workflow_command_rows() {
  // The rows that write the workflows file: never while the profile moves.
  constexpr std::string_view kSavingWorkflows =
      "a workflow is being saved \u2014 try again in a moment";
  std::vector<CommandDef> rows;
  rows.push_back(workflow_row(
      "workflows_list", {}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        auto file = workflows::load_workflows(ctx.state<profile::AppState>()->profile_dir());
        if (!file) return workflow_failure(app_error_from_workflows(file.error()));
        return JsonText{records::serialize_workflow_list(file->workflows)};
      },
      "Workflow[]"));
  // The handler uses all three states without a null check, so the list here must keep naming
  // them.
  rows.push_back(workflow_row("workflow_upsert", {{"req", ArgType::Record, &kWorkflowArg}},
                              {"AppState", "VaultState", "DialogPicks"},
                              writes_profile(kSavingWorkflows, upsert_workflow_command),
                              "Workflow"));
  // Deleting rewrites the same file as saving, so it goes through the same writes_profile wrapper
  // and message.
  rows.push_back(workflow_row(
      "workflow_delete", {{"id", ArgType::Text}}, {"AppState"},
      writes_profile(kSavingWorkflows,
                     [](CommandContext& ctx) -> CommandResult {
                       if (auto gone = workflows::delete_workflow(store_of(ctx), ctx.text("id"));
                           !gone)
                         return workflow_failure(app_error_from_workflows(gone.error()));
                       return JsonText{"null"};
                     }),
      "null"));
  rows.push_back(workflow_row(
      "workflow_history_read", {{"limit", ArgType::U64}, {"skip", ArgType::U64}}, {"AppState"},
      [](CommandContext& ctx) -> CommandResult {
        // The page may be shorter than the limit asked for, as workflow_history_page caps it.
        const auto records = workflow_history_page(ctx.shell(), *ctx.state<profile::AppState>(),
                                                   ctx.u64("limit"), ctx.u64("skip"));
        std::string reply = "[";
        for (const records::WorkflowRunRecord& record : records) {
          std::string line = records::serialize_workflow_run_record(record);
          // The serialized record may end with a newline, which is cut so that the array stays on
          // one line.
          if (!line.empty() && line.back() == '\n') line.pop_back();
          // A length above 1 means that a record already follows the bracket, so a comma is due.
          // No records give "[]", two give "[a,b]".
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
        // Uses the shared queue context, so a damaged queue file found by this read is announced
        // to the windows just as it is for the engine.
        auto file = workflows::load_workflow_queue(
            workflow_queue_context(ctx.shell(), ctx.state<profile::AppState>()->profile_dir()));
        if (!file) return workflow_failure(app_error_from_workflows(file.error()));
        return JsonText{records::serialize_queued_run_list(file->runs)};
      },
      "QueuedRun[]"));
  return rows;
}

}  // namespace tamsu::app
