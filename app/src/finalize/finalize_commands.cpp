#include "tamsu/app/finalize/finalize_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/profile/single_instance.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/live_promotion.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "commands/finalize";
constexpr const char* kStillProcessing = "This recording is still being processed.";

class SealingKeyPin : public recording::KeyPin {
 public:
  explicit SealingKeyPin(sealfile::PinToken token) : token_(std::move(token)) {}
  void park() override { sealfile::sealing_state().park_session_key(token_); }

 private:
  sealfile::PinToken token_;
};

std::shared_ptr<FinalizeServicesState> registered_services(ShellPort& shell) {
  auto found = shell.states().get<FinalizeServicesState>();
  if (found) return found;
  // Tests and programs that register nothing get the library's defaults.
  static auto defaults = std::make_shared<FinalizeServicesState>();
  return defaults;
}

FinalizeJobServices job_services(const FinalizeServicesState& registered) {
  FinalizeJobServices services = registered.job;
  if (!services.pin_session_key) {
    services.pin_session_key = [](const fs::path& folder) -> std::unique_ptr<recording::KeyPin> {
      return std::make_unique<SealingKeyPin>(sealfile::sealing_state().pin_session_key(folder));
    };
  }
  if (!services.release_parked_pin) {
    services.release_parked_pin = [](const std::string& id) {
      (void)recording::release_finished_session_pin(id);
    };
  }
  return services;
}

void emit_progress(ShellPort& shell, const std::string& session_id,
                   const finalize::FinalizeProgress& progress) {
  // A dropped event never disturbs the run: the status file has it too.
  (void)shell.emit_all(fmt::format("tamsu://session/{}/progress", session_id),
                       finalize::finalize_progress_json(progress));
}

finalize::ProgressSink finalize_sink(ShellPort& shell, const std::string& session_id) {
  return [&shell, session_id](const finalize::FinalizeProgress& progress) {
    if (progress.stage == "summarizing")
      emit_library_changed(shell, LibraryChangeKind::Updated, session_id);
    emit_progress(shell, session_id, progress);
  };
}

finalize::ProgressSink resume_sink(ShellPort& shell, const std::string& session_id) {
  return [&shell, session_id](const finalize::FinalizeProgress& progress) {
    emit_progress(shell, session_id, progress);
  };
}

// The recording of `session_id` still runs in this process: what its folder
// holds is not the meeting yet. Finishing it now would stamp it complete and
// transcribe and archive only what was recorded so far, and the run after
// its stop would find those outputs and keep them.
bool being_recorded(const finalize::ScanPorts& ports, const std::string& session_id) {
  return ports.active_session_id && ports.active_session_id() == session_id;
}

AppError runner_error(const runtime::RuntimeError& error) {
  // A cascade that threw ends like a thread that panicked: its job guard is
  // released on the way out, so the session can be finalized again.
  if (error.kind == runtime::ErrorKind::task_failed)
    return AppError::provider("os thread panicked");
  return AppError::provider(error.text());
}

using CascadeBody = std::function<finalize::FinalizeResult(const finalize::FinalizeContext&)>;

std::expected<finalize::FinalizeOutcome, AppError> run_in_background(
    const finalize::FinalizeContext& context, const CascadeBody& body) {
  const FinalizeInFlight in_flight;
  auto ran = runtime::run_at_background_priority([&] {
    auto blas = runtime::acquire_blas_threads();
    return body(context);
  });
  if (!ran) return std::unexpected(runner_error(ran.error()));
  if (!*ran) return std::unexpected(app_error_from_finalize(ran->error()));
  return std::move(**ran);
}

// After a run, whatever its outcome: a live pass the diarization did not
// take (the session was audio-only, already had speakers, or the run
// stopped before it) is of no further use.
void drop_live_diarize(const finalize::FinalizeContext& context, const std::string& id) {
  if (context.services.cancel_live_diarize) context.services.cancel_live_diarize(id);
}

std::string status_reply_json(const std::optional<records::FinalizeStatus>& status) {
  if (!status) return "null";
  auto text = records::encode_finalize_status(*status);
  return text ? *text : "null";
}

const RecordReader kFinalizeRequestArg{
    "FinalizeRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = finalize::read_finalize_request(value);
      if (!request) return std::unexpected(std::move(request.error().message));
      return std::any(std::move(*request));
    },
};

// A pin of the session's key from before its run until its workflows are
// queued. The run's own pin goes with its job guard, before the end is
// dispatched: a vault locked while the run worked would then have taken
// the key, and the facts the workflows are queued from (the sealed
// manifest) could no longer be read.
std::unique_ptr<recording::KeyPin> pin_until_dispatched(ShellPort& shell,
                                                        const profile::AppState& state,
                                                        const std::string& session_id) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return nullptr;
  return job_services(*registered_services(shell)).pin_session_key(*folder);
}

void dispatch_finalize_workflows(ShellPort& shell, std::string_view session_id, bool completed) {
  auto registered = registered_services(shell);
  if (registered->dispatch_workflows) registered->dispatch_workflows(session_id, completed);
}

CommandResult outcome_reply(ShellPort& shell, const std::string& id,
                            std::expected<finalize::FinalizeOutcome, AppError> outcome,
                            bool announce_needs_labels) {
  if (!outcome && outcome.error().kind == AppErrorKind::SessionNotFound) {
    // Deleted while it ran: its deletion told the library; nothing else may.
    return std::unexpected(CommandFailure(std::move(outcome.error())));
  }
  if (!outcome) {
    // A run that failed (or was refused) leaves the session changed as far
    // as it went.
    emit_library_changed(shell, LibraryChangeKind::Updated, id);
    // Neither a run refused because another one of the session is under
    // way nor one the program's exit stopped has failed: that other run,
    // or the next start's, queues the workflows of its own end.
    const bool refused_as_running = outcome.error() == AppError::config(kStillProcessing) ||
                                    outcome.error().kind == AppErrorKind::SessionBusy;
    if (!refused_as_running && !registered_services(shell)->stop.is_cancelled())
      dispatch_finalize_workflows(shell, id, false);
    return std::unexpected(CommandFailure(std::move(outcome.error())));
  }
  if (std::holds_alternative<finalize::Completed>(*outcome)) {
    emit_library_changed(shell, LibraryChangeKind::Finalized, id);
    dispatch_finalize_workflows(shell, id, true);
  } else if (announce_needs_labels) {
    emit_library_changed(shell, LibraryChangeKind::Updated, id);
  }
  return JsonText{finalize::finalize_outcome_json(*outcome)};
}

}  // namespace

AppError app_error_from_finalize(const finalize::FinalizeError& error) {
  using Kind = finalize::FinalizeError::Kind;
  switch (error.kind) {
    case Kind::Provider:
      return AppError::provider(error.message);
    case Kind::SessionNotFound:
      return AppError::session_not_found(error.message);
    case Kind::Config:
    case Kind::Cancelled:
      break;
  }
  return AppError::config(error.message);
}

std::expected<finalize::FinalizeContext, AppError> finalize_context_for(
    ShellPort& shell, profile::AppState& state, const std::string& session_id) {
  auto folder = session_dir_for_id(state.profile_dir(), session_id);
  if (!folder) return std::unexpected(folder.error());
  auto registered = registered_services(shell);
  finalize::FinalizeContext context;
  context.session_dir = *folder;
  context.denoise_enabled = profile::current_machine_settings(state).denoise_enabled;
  if (registered->services) context.services = registered->services(state);
  context.clock = registered->clock;
  context.cancel = registered->stop;
  // Whichever way an interrupted session is finished, it is closed as the
  // launch reconcile would.
  context.recorder_ports = program_scan_ports(shell);
  if (being_recorded(context.recorder_ports, session_id))
    return std::unexpected(AppError::session_busy(session_id));
  return context;
}

void finish_imported_phone_session(ShellPort& shell, profile::AppState& state,
                                   const std::string& session_id,
                                   const finalize::PhoneFinishProgress& progress) {
  auto context = finalize_context_for(shell, state, session_id);
  if (!context) {
    TAMSU_WARN(kLogTarget, "sync: {} not finished: {}", session_id, fmt_app_error(context.error()));
    return;
  }
  auto registered = registered_services(shell);
  const FinalizeJobParams params{context->session_dir, session_id, std::chrono::seconds(30),
                                 job_services(*registered)};
  auto guard = spawn_finalize_job(params);
  const auto already_running = [&guard] {
    return !guard && guard.error().kind == FinalizeJobErrorKind::AlreadyRunning;
  };
  // A run of this session already under way (the user's, or the recovery's)
  // is not this import's finishing: it may have read the session before the
  // import wrote into it, and the import is reported done only once its own
  // finishing ran. So the finishing waits for that run to end.
  if (already_running()) {
    TAMSU_INFO(kLogTarget, "sync: {} is being finalized; finishing it once that run ends",
               session_id);
  }
  while (already_running()) {
    if (registered->stop.is_cancelled()) {
      TAMSU_INFO(kLogTarget, "sync: {} not finished: the program is exiting", session_id);
      return;
    }
    (void)wait_finalize_released(session_id, std::chrono::milliseconds(250));
    guard = spawn_finalize_job(params);
  }
  if (!guard) {
    TAMSU_WARN(kLogTarget, "sync: {} not finished: {}", session_id, guard.error().message);
    return;
  }
  finalize::finish_phone_session(
      context->session_dir, session_id, context->services,
      [](const std::filesystem::path& folder,
         const std::string& id) -> std::expected<void, std::string> {
        auto rendered = sessions::rerender_transcript_md(folder, id);
        if (!rendered) return std::unexpected(rendered.error().text);
        return {};
      },
      progress, *registered->clock);
}

namespace {

// Registered before the background runner is awaited, so a job that still
// waits already refuses a second one, and the edits that ask the registry
// (a cut, a split, a repair, clearing the raw audio) refuse while it runs.
std::expected<FinalizeJobGuard, AppError> register_finalize_job(
    ShellPort& shell, const finalize::FinalizeContext& context, const std::string& session_id) {
  auto registered = registered_services(shell);
  auto guard = spawn_finalize_job(
      {context.session_dir, session_id, std::chrono::seconds(30), job_services(*registered)});
  if (guard) return std::move(*guard);
  if (guard.error().kind == FinalizeJobErrorKind::AlreadyRunning) {
    TAMSU_INFO(kLogTarget,
               "finalize for {}: a finalize of this session is already running; not starting "
               "another",
               session_id);
    return std::unexpected(AppError::config(kStillProcessing));
  }
  return std::unexpected(AppError::config(guard.error().message));
}

}  // namespace

std::expected<finalize::FinalizeOutcome, AppError> start_session_finalize(
    ShellPort& shell, profile::AppState& state, const finalize::FinalizeRequest& request) {
  auto context = finalize_context_for(shell, state, request.session_id);
  if (!context) return std::unexpected(context.error());
  auto guard = register_finalize_job(shell, *context, request.session_id);
  if (!guard) return std::unexpected(guard.error());
  const finalize::ProgressSink sink = finalize_sink(shell, request.session_id);
  auto outcome = run_in_background(*context, [&](const finalize::FinalizeContext& c) {
    return finalize::finalize_session(c, request, sink);
  });
  drop_live_diarize(*context, request.session_id);
  return outcome;
}

std::expected<finalize::FinalizeOutcome, AppError> resume_session_finalize(
    ShellPort& shell, profile::AppState& state, const finalize::FinalizeRequest& request) {
  auto context = finalize_context_for(shell, state, request.session_id);
  if (!context) return std::unexpected(context.error());
  // The rest of a run is a run: its summary and its meeting audio must not
  // meet a second run, or an edit, of the same session.
  auto guard = register_finalize_job(shell, *context, request.session_id);
  if (!guard) return std::unexpected(guard.error());
  const finalize::ProgressSink sink = resume_sink(shell, request.session_id);
  return run_in_background(*context, [&](const finalize::FinalizeContext& c) {
    return finalize::resume_after_labels(c, request, sink);
  });
}

void finalize_orphan_in_app(ShellPort& shell, profile::AppState& state,
                            const std::string& session_id) {
  auto context = finalize_context_for(shell, state, session_id);
  if (!context) {
    TAMSU_WARN(kLogTarget, "orphan recovery: in-app finalize failed for {}: {}",
               echo_argument(session_id), fmt_app_error(context.error()));
    return;
  }
  auto registered = registered_services(shell);
  const auto pin = pin_until_dispatched(shell, state, session_id);
  std::expected<finalize::FinalizeOutcome, AppError> outcome;
  {
    auto guard = spawn_finalize_job(
        {context->session_dir, session_id, std::chrono::seconds(30), job_services(*registered)});
    if (!guard) {
      TAMSU_INFO(kLogTarget, "orphan recovery: {} skipped: {}", session_id, guard.error().message);
      return;
    }
    // Queued by a scan, then finished or brought to its label gate by a run
    // the user started before this one's turn: the recovery would summarize
    // it again, or finish it past the speakers the user is to name.
    if (!finalize::recovery_still_needed(context->session_dir)) {
      finalize::return_recovery_attempt(context->session_dir);
      TAMSU_INFO(kLogTarget,
                 "orphan recovery: {} was finished or paused for its speakers meanwhile; skipping",
                 session_id);
      return;
    }
    finalize::FinalizeRequest request;
    request.session_id = session_id;
    request.skip_label_gate = true;
    outcome = run_in_background(*context, [&](const finalize::FinalizeContext& c) {
      return finalize::finalize_session_for_recovery(c, request);
    });
    drop_live_diarize(*context, session_id);
  }
  if (!outcome && context->cancel.is_cancelled()) {
    // Stopped, not failed: the next start takes it up where it ended.
    finalize::return_recovery_attempt(context->session_dir);
    TAMSU_INFO(kLogTarget, "orphan recovery: {} stopped; it goes on at the next start", session_id);
    return;
  }
  if (!outcome && outcome.error().kind == AppErrorKind::SessionNotFound) {
    TAMSU_INFO(kLogTarget, "orphan recovery: {} was deleted meanwhile", session_id);
    return;
  }
  if (!outcome) {
    TAMSU_WARN(kLogTarget, "orphan recovery: in-app finalize failed for {}: {}", session_id,
               fmt_app_error(outcome.error()));
  } else {
    TAMSU_INFO(kLogTarget, "orphan recovery: finalized {} in-app", session_id);
  }
  emit_library_changed(shell, LibraryChangeKind::Finalized, session_id);
  if (!outcome || std::holds_alternative<finalize::Completed>(*outcome)) {
    dispatch_finalize_workflows(shell, session_id, outcome.has_value());
  }
}

finalize::ScanPorts program_scan_ports(ShellPort& shell) {
  auto registered = registered_services(shell);
  finalize::ScanPorts ports = registered->scan;
  if (!ports.pid_runs_this_app) ports.pid_runs_this_app = profile::pid_runs_this_app;
  if (!ports.finalize_running) {
    auto worker = shell.states().get<FinalizeRecoveryWorker>();
    ports.finalize_running = [worker](const std::string& id) {
      return is_finalize_running(id) || (worker && worker->holds(id));
    };
  }
  if (!ports.library_changed) {
    ports.library_changed = [&shell](std::string_view kind, const std::string& id) {
      LibraryChangeKind change = kind == "deleted"     ? LibraryChangeKind::Deleted
                                 : kind == "finalized" ? LibraryChangeKind::Finalized
                                                       : LibraryChangeKind::Updated;
      emit_library_changed(shell, change, id);
    };
  }
  if (auto recording = shell.states().get<recording::ActiveRecordingHandle>()) {
    if (!ports.start_in_progress)
      ports.start_in_progress = [recording] { return recording->starting.load(); };
    if (!ports.active_session_id) {
      ports.active_session_id = [recording]() -> std::optional<std::string> {
        auto held = recording->lock();
        if (!recording->slot()) return std::nullopt;
        return recording::folder_session_id(recording->slot()->session_dir);
      };
    }
  }
  ports.clock = registered->clock;
  return ports;
}

void run_orphan_scan(ShellPort& shell, profile::AppState& state) {
  const finalize::ScanPorts ports = program_scan_ports(shell);
  std::vector<std::string> queue;
  std::optional<std::int64_t> recheck_at;
  // At background priority, and never beside another background pass.
  auto scanned = runtime::run_at_background_priority([&] {
    queue = finalize::scan_orphan_sessions(state.profile_dir() / "sessions", ports, &recheck_at);
  });
  if (!scanned) {
    TAMSU_WARN(kLogTarget, "orphan recovery: scan failed: {}", scanned.error().text());
    return;
  }
  auto worker = shell.states().get<FinalizeRecoveryWorker>();
  if (recheck_at && worker) {
    // A session stopped and killed within its first minute is looked at
    // again in this run, once the scan takes it for one left behind.
    const std::int64_t now = static_cast<std::int64_t>(common::unix_now_secs(*ports.clock));
    const auto delay = std::chrono::seconds(std::max<std::int64_t>(*recheck_at - now, 0) + 1);
    (void)worker->rescan_after(delay, [&shell, &state] { run_orphan_scan(shell, state); });
  }
  if (queue.empty()) return;
  if (!worker || !worker->enqueue(std::move(queue)))
    TAMSU_WARN(kLogTarget,
               "orphan recovery: no worker; the queued sessions wait for the next scan");
}

namespace {

// A command that runs a finalization of the request's session and answers
// its outcome.
CommandDef finalize_request_row(
    std::string_view name, const std::vector<ArgSpec>& req,
    std::expected<finalize::FinalizeOutcome, AppError> (*run)(ShellPort&, profile::AppState&,
                                                              const finalize::FinalizeRequest&),
    bool announce_needs_labels) {
  return {name,
          CommandMode::Async,
          req,
          {"AppState"},
          false,
          [run, announce_needs_labels](CommandContext& ctx) -> CommandResult {
            const auto& request = ctx.record<finalize::FinalizeRequest>("req");
            profile::AppState& state = *ctx.state<profile::AppState>();
            const auto pin = pin_until_dispatched(ctx.shell(), state, request.session_id);
            return outcome_reply(ctx.shell(), request.session_id, run(ctx.shell(), state, request),
                                 announce_needs_labels);
          },
          "FinalizeOutcome"};
}

// A command on one session, named by its id.
CommandDef session_row(std::string_view name, CommandHandler handler, std::string_view reply) {
  return {name,
          CommandMode::Async,
          {{"sessionId", ArgType::Text}},
          {"AppState"},
          false,
          std::move(handler),
          reply};
}

// A session marked complete is finalized as far as the user is concerned:
// its workflows run, as after a run. One deleted meanwhile, or whose
// manifest could not be stamped, is not: nobody hears it was finalized.
CommandResult mark_session_complete(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto context = finalize_context_for(ctx.shell(), *ctx.state<profile::AppState>(), id);
  if (!context) return std::unexpected(CommandFailure(context.error()));
  if (auto stamped = finalize::stamp_session_complete(context->session_dir, context->services,
                                                      *context->clock);
      !stamped)
    return std::unexpected(
        CommandFailure(recording::session_folder_is_live(context->session_dir)
                           ? AppError::config(fmt::format("complete: {}", stamped.error()))
                           : AppError::session_not_found(id)));
  emit_library_changed(ctx.shell(), LibraryChangeKind::Finalized, id);
  dispatch_finalize_workflows(ctx.shell(), id, true);
  return JsonText{"null"};
}

}  // namespace

std::vector<CommandDef> finalize_command_rows() {
  std::vector<CommandDef> rows;
  const std::vector<ArgSpec> req = {{"req", ArgType::Record, &kFinalizeRequestArg}};
  rows.push_back(
      finalize_request_row("recording_finalize_and_summarize", req, start_session_finalize, true));
  rows.push_back(
      finalize_request_row("recording_resume_finalize", req, resume_session_finalize, false));
  // Both read and write session files: async, so the window thread never
  // waits on the disk.
  rows.push_back(session_row("mark_session_complete", mark_session_complete, "null"));
  rows.push_back(session_row(
      "read_finalize_status",
      [](CommandContext& ctx) -> CommandResult {
        auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(),
                                         ctx.text("sessionId"));
        if (!folder) return std::unexpected(CommandFailure(folder.error()));
        return JsonText{status_reply_json(finalize_status_for_reply(*folder))};
      },
      "FinalizeStatus | null"));
  rows.push_back(session_row(
      "retry_finalize",
      [](CommandContext& ctx) -> CommandResult {
        const std::string& id = ctx.text("sessionId");
        if (is_finalize_running(id)) return JsonText{"null"};
        auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), id);
        if (!folder) return std::unexpected(CommandFailure(folder.error()));
        // A session deleted meanwhile has nothing to retry.
        if (!recording::session_folder_is_live(*folder))
          return std::unexpected(CommandFailure(AppError::session_not_found(id)));
        if (being_recorded(program_scan_ports(ctx.shell()), id))
          return std::unexpected(CommandFailure(AppError::session_busy(id)));
        (void)syncsafe::remove_file_retrying(*folder / records::kFinalizeRecoveryFileName);
        auto registered = registered_services(ctx.shell());
        finalize::update_finalize_status(*folder, "finalizing", "retrying", 0.05f,
                                         *registered->clock);
        auto worker = ctx.shell().states().get<FinalizeRecoveryWorker>();
        if (!worker || !worker->enqueue({id}))
          TAMSU_WARN(kLogTarget, "retry of {}: no recovery worker", id);
        return JsonText{"null"};
      },
      "null"));
  rows.push_back(session_row(
      "finalize_recovery",
      [](CommandContext& ctx) -> CommandResult {
        auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(),
                                         ctx.text("sessionId"));
        if (!folder) return std::unexpected(CommandFailure(folder.error()));
        auto text = records::encode_finalize_recovery(records::read_finalize_recovery(*folder));
        if (!text) return std::unexpected(CommandFailure(app_error_from_json(text.error())));
        return JsonText{*text};
      },
      "FinalizeRecovery"));
  return rows;
}

FinalizeStates finalize_states(ShellPort& shell, std::shared_ptr<profile::AppState> state,
                               FinalizePassesPort passes) {
  auto registered = std::make_shared<FinalizeServicesState>();
  const runtime::CancellationToken stop = registered->stop;
  registered->services = [passes, stop](profile::AppState& app) {
    finalize::FinalizeServices services = finalize::default_finalize_services();
    services.promote_live = [](const fs::path& dir, const records::SessionManifest& manifest,
                               const std::string& id) -> std::optional<finalize::PromotedLive> {
      // A live transcript with lines that could not be written has holes
      // that no gap search sees: such a session is transcribed in full.
      const sessions::PromotionContext context{recording::live_append_failures(manifest)};
      auto promoted = sessions::try_promote_live_transcript(dir, manifest, id, context);
      if (!promoted) return std::nullopt;
      return finalize::PromotedLive{promoted->gaps.size()};
    };
    if (passes) passes(app, services, stop);
    return services;
  };
  // The scan counted an attempt for each session it queued: one the exit
  // (or a worker that never started) kept from running was not attempted,
  // so quitting during recoveries never gives up a session that never ran.
  auto worker = std::make_shared<FinalizeRecoveryWorker>(
      [&shell, state](const std::string& id) { finalize_orphan_in_app(shell, *state, id); }, stop,
      [state](const std::string& id) {
        if (auto folder = session_dir_for_id(state->profile_dir(), id))
          finalize::return_recovery_attempt(*folder);
      });
  return {registered, worker};
}

void cancel_finalizing(ShellPort& shell) {
  if (auto registered = shell.states().get<FinalizeServicesState>()) registered->stop.cancel();
}

void stop_finalizing(ShellPort& shell, std::chrono::milliseconds limit) {
  cancel_finalizing(shell);
  if (auto worker = shell.states().get<FinalizeRecoveryWorker>()) worker->stop(limit);
}

void start_orphan_scan(ShellPort& shell, std::shared_ptr<profile::AppState> state,
                       const TaskSpawner& spawn) {
  if (spawn) spawn([&shell, state] { run_orphan_scan(shell, *state); });
}

std::shared_ptr<FinalizeRecoveryWorker> wire_finalize(ShellPort& shell,
                                                      std::shared_ptr<profile::AppState> state,
                                                      FinalizePassesPort passes,
                                                      TaskSpawner spawn) {
  FinalizeStates states = finalize_states(shell, state, std::move(passes));
  shell.states().manage(states.services);
  shell.states().manage(states.worker);
  start_orphan_scan(shell, std::move(state), spawn);
  return states.worker;
}

}  // namespace tamsu::app
