/*
 * Connects the workflow engine to the app. When something happens to a session, its facts are read
 * into a snapshot, matching runs are put in the queue, and the engine is woken through
 * WorkflowEngineHandle. The engine does its work through callbacks built here, which look up the
 * profile and the vault in the shell at call time, so a vault that is locked or missing becomes a
 * failed step with a text. Those callbacks hold a plain pointer or reference to the shell, which
 * must outlive the engine.
 */
#include "tamsu/app/workflows/workflow_engine.hpp"

#include <algorithm>
#include <map>

#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/workflows/workflows_commands.hpp"
#include "tamsu/assistant/prompt_library.hpp"
#include "tamsu/integrations/push.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "workflows";
// Upper bound for one history page, whatever limit the caller asks for.
constexpr std::size_t kHistoryPageLimit = 500;

// Used for the log line of a failed dispatch. There is no default case, so a compiler can point
// out a trigger added later; until it is handled, it would read as FinalizeFailed.
std::string_view trigger_name(records::WorkflowTrigger trigger) {
  switch (trigger) {
    case records::WorkflowTrigger::Finalized:
      return "Finalized";
    case records::WorkflowTrigger::Deleted:
      return "Deleted";
    case records::WorkflowTrigger::Imported:
      return "Imported";
    case records::WorkflowTrigger::FinalizeFailed:
      break;
  }
  return "FinalizeFailed";
}

// Goes through the JSON writer so that quotes and backslashes in a file name are escaped. If the
// writer fails, the event still goes out with an empty object.
std::string damaged_payload(std::string_view file) {
  json::Writer w({.layout = json::Layout::Compact});
  w.begin_object();
  w.key("file");
  w.write_string(file);
  w.end_object();
  return std::move(w).finish().value_or("{}");
}

std::expected<void, std::string> delivered(ShellPort& shell,
                                           const integrations::Result<void>& done) {
  if (done) return {};
  // The step's text goes into the workflow history, which lies in the
  // clear: a receiver's words, which may repeat the meeting, are left out.
  const integrations::IntegrationError kept = integrations::without_receiver_words(done.error());
  // The port can supply its own wording for the error. It is handed the reduced error, never the
  // original, so the receiver's words cannot return this way.
  auto ports = shell.states().get<WorkflowPorts>();
  if (ports && ports->delivery_error_text) return std::unexpected(ports->delivery_error_text(kept));
  return std::unexpected(kept.text);
}

// The views are copied into strings, so the options do not depend on the caller's buffers.
integrations::PushOptions push_options(std::string_view key, std::string_view run_id) {
  integrations::PushOptions options;
  options.idempotency_key = std::string(key);
  options.run_id = std::string(run_id);
  return options;
}

}  // namespace

// An engine that was held before is only let go, not stopped; ending one is the job of stop().
void WorkflowEngineHandle::set(std::shared_ptr<workflows::WorkflowEngine> engine) {
  std::lock_guard lock(mutex_);
  engine_ = std::move(engine);
}

// Does nothing when no engine is set, so callers need not know whether one has started.
void WorkflowEngineHandle::wake() const {
  std::lock_guard lock(mutex_);
  if (engine_) engine_->wake();
}

void WorkflowEngineHandle::stop() {
  // The engine is moved out under the lock but stopped after it is released, so a wake() from
  // another thread does not wait for the stop to finish. The move leaves engine_ empty: a later
  // wake() or a second stop() does nothing.
  std::shared_ptr<workflows::WorkflowEngine> engine;
  {
    std::lock_guard lock(mutex_);
    engine = std::move(engine_);
  }
  if (engine) engine->stop();
}

workflows::QueueContext workflow_queue_context(ShellPort& shell,
                                               const std::filesystem::path& profile_dir) {
  workflows::QueueContext queue;
  queue.profile_dir = profile_dir;
  // Captures the shell by reference, so the context may not be kept longer than the shell.
  queue.on_damaged = [&shell](std::string_view file) {
    (void)shell.emit_all("workflow:queue-damaged", damaged_payload(file));
  };
  return queue;
}

// Returns nothing when there is no profile, no folder for the id, or no readable facts. Only the
// last is logged; a session without a folder passes quietly.
std::optional<workflows::SessionSnapshot> workflow_snapshot(ShellPort& shell,
                                                            std::string_view session_id) {
  auto state = shell.states().get<profile::AppState>();
  if (!state) return std::nullopt;
  auto folder = session_dir_for_id(state->profile_dir(), session_id);
  if (!folder) return std::nullopt;
  auto facts = workflows::snapshot_session_for_workflows(state->profile_dir(), *folder, session_id);
  if (!facts) {
    TAMSU_WARN(kTarget, "workflows: the facts of session {} could not be read", session_id);
    return std::nullopt;
  }
  return std::move(*facts);
}

// Failure is logged and not returned, so whatever triggered the workflows carries on regardless.
void dispatch_workflows(ShellPort& shell, records::WorkflowTrigger trigger,
                        const workflows::SessionSnapshot& snapshot) {
  auto state = shell.states().get<profile::AppState>();
  if (!state) return;
  auto added = workflows::enqueue_workflow_runs(workflow_queue_context(shell, state->profile_dir()),
                                                trigger, snapshot);
  if (!added) {
    TAMSU_WARN(kTarget, "workflow dispatch ({}): {}", trigger_name(trigger),
               fmt_app_error(app_error_from_workflows(added.error())));
    return;
  }
  // No workflow matched, so there is nothing to wake the engine for.
  if (*added == 0) return;
  // The wake comes after the runs are queued; the other way round, the engine could look, find
  // nothing and go back to waiting.
  if (auto handle = shell.states().get<WorkflowEngineHandle>()) handle->wake();
}

void dispatch_session_workflows(ShellPort& shell, records::WorkflowTrigger trigger,
                                std::string_view session_id) {
  if (auto snapshot = workflow_snapshot(shell, session_id)) {
    dispatch_workflows(shell, trigger, *snapshot);
  }
}

workflows::StepServices workflow_step_services(ShellPort& shell) {
  workflows::StepServices services;
  // The lambdas copy this pointer and look up the states on each call, so they see states
  // registered after the services were built.
  ShellPort* port = &shell;
  // Prompts are loaded anew for each lookup, so a renamed prompt shows its current name. An
  // unknown id and a failed load both give nullopt.
  services.prompt_name = [port](std::string_view id) -> std::optional<std::string> {
    auto state = port->states().get<profile::AppState>();
    if (!state) return std::nullopt;
    auto prompts = assistant::load_prompts(*state);
    if (!prompts) return std::nullopt;
    for (const records::Prompt& prompt : *prompts) {
      if (prompt.id == id) return prompt.name;
    }
    return std::nullopt;
  };
  services.integration_name = [port](std::string_view id) -> std::optional<std::string> {
    auto vault = port->states().get<vault::VaultState>();
    if (!vault) return std::nullopt;
    auto found = integrations::find_integration(*vault, id);
    if (!found) return std::nullopt;
    // The name is copied out first, because the record taken from the vault is wiped on the next
    // line.
    std::string name = found->name;
    records::wipe_record(*found);
    return name;
  };
  // The analysis function is obtained once, when the services are built, and kept in the lambda;
  // the other services look up what they need per call.
  services.analyze =
      [analysis = prompt_analysis(shell)](
          std::string_view session_id,
          std::string_view prompt_id) -> std::expected<records::AnalysisResult, std::string> {
    auto result = analysis(session_id, prompt_id);
    if (!result) return std::unexpected(fmt_app_error(result.error()));
    return std::move(*result);
  };
  services.post = [port](std::string_view session_id, std::string_view integration_id,
                         const std::string& document, std::string_view key,
                         std::string_view run_id) -> std::expected<void, std::string> {
    auto state = port->states().get<profile::AppState>();
    auto vault = port->states().get<vault::VaultState>();
    // A missing profile state is reported in the same way as a missing vault: as locked.
    if (!state || !vault) return std::unexpected(fmt_app_error(AppError::vault_locked()));
    return delivered(*port, integrations::integration_post_document(
                                *vault, state->profile_dir(), session_id, integration_id, document,
                                push_options(key, run_id)));
  };
  services.push_session = [port](std::string_view session_id, std::string_view integration_id,
                                 std::string_view key,
                                 std::string_view run_id) -> std::expected<void, std::string> {
    auto state = port->states().get<profile::AppState>();
    auto vault = port->states().get<vault::VaultState>();
    if (!state || !vault) return std::unexpected(fmt_app_error(AppError::vault_locked()));
    // A push works on the session's folder, which post does not need, so an id without a folder
    // fails here before anything is sent.
    auto folder = session_dir_for_id(state->profile_dir(), session_id);
    if (!folder) return std::unexpected(fmt_app_error(folder.error()));
    return delivered(
        *port, integrations::integration_push(*vault, state->profile_dir(), *folder, session_id,
                                              integration_id, push_options(key, run_id)));
  };
  services.folder_approved = [port](std::string_view folder) -> std::expected<bool, std::string> {
    auto vault = port->states().get<vault::VaultState>();
    if (!vault) return std::unexpected(fmt_app_error(AppError::vault_locked()));
    // Two answers in one: the outer result says whether the keys could be read, the bool inside
    // whether this folder is approved.
    auto approved = vault->read_keys([&](const records::DecryptedKeys& keys) {
      return workflows::output_folder_approved(keys, folder);
    });
    // The approvals live in the key set: a locked vault is the step's
    // failure, not a folder the user never picked.
    if (!approved) return std::unexpected(fmt_app_error(app_error_from_key_set(approved.error())));
    return *approved;
  };
  return services;
}

// The engine is returned, not stored: it has to be given to WorkflowEngineHandle::set before
// dispatch_workflows can wake it.
std::shared_ptr<workflows::WorkflowEngine> start_workflow_engine(ShellPort& shell,
                                                                 runtime::Runtime& runtime) {
  auto state = shell.states().get<profile::AppState>();
  workflows::EnginePorts ports;
  ports.queue = workflow_queue_context(shell, state ? state->profile_dir() : "");
  ShellPort* port = &shell;
  // Asked on each call and not remembered, so locking or unlocking the vault takes effect while
  // the engine runs.
  ports.vault_unlocked = [port] {
    auto vault = port->states().get<vault::VaultState>();
    return vault && vault->is_unlocked();
  };
  ports.steps = workflow_step_services(shell);
  ports.emit = [port](const records::WorkflowRunProgress& progress) {
    (void)port->emit_all("workflow:run", records::serialize_workflow_run_progress(progress));
  };
  return workflows::WorkflowEngine::start(runtime, std::move(ports));
}

std::vector<records::WorkflowRunRecord> workflow_history_page(ShellPort& shell,
                                                              const profile::AppState& state,
                                                              std::uint64_t limit,
                                                              std::uint64_t skip) {
  // The limit is capped while still 64 bits wide, before the cast to size_t: a request for 10,000
  // records reads at most 500.
  auto records = workflows::read_workflow_history(
      state.profile_dir(),
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, kHistoryPageLimit)),
      static_cast<std::size_t>(skip));
  // The history lies in the clear and keeps no title; the library adds
  // those of the sessions that are still there.
  auto ports = shell.states().get<WorkflowPorts>();
  // With no records or no title source the page is returned as read, which spares a library
  // lookup.
  if (records.empty() || !ports || !ports->titles) return records;
  const auto titles = ports->titles(state);
  for (records::WorkflowRunRecord& record : records) {
    auto found = titles.find(record.session_id);
    // Sessions that the library no longer has are left as they were read; their records stay on
    // the page.
    if (found != titles.end()) record.session_title = found->second;
  }
  return records;
}

}  // namespace tamsu::app
