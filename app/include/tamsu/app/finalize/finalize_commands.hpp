// The finalization's jobs and command rows over the `finalize/` library:
// a finalize job registers its session (`spawn_finalize_job`), then runs
// the cascade through the background runner; the orphan scan queues the
// sessions a crash left unfinished on the recovery worker.
//
// Rows: recording_finalize_and_summarize, recording_resume_finalize,
// mark_session_complete, read_finalize_status, retry_finalize,
// finalize_recovery. Events: "tamsu://session/{id}/progress" and
// "library:changed".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/finalize/finalize_jobs.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/finalize/cascade.hpp"
#include "tamsu/finalize/phone_finish.hpp"
#include "tamsu/finalize/recovery.hpp"
#include "tamsu/phone_sync/import_worker.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/finalize_status.hpp"
#include "tamsu/runtime/cancellation.hpp"

namespace tamsu::app {

// What the finalization needs of the program: registered at start-up as
// "FinalizeServicesState".
struct FinalizeServicesState {
  static constexpr std::string_view state_name = "FinalizeServicesState";
  // The cascade's stages for the profile; the program plugs the batch
  // transcription in here. Empty: the library's defaults.
  std::function<finalize::FinalizeServices(profile::AppState&)> services;
  // The job's key pin, keep-alive store and thread start; empty members
  // take the registry's defaults.
  FinalizeJobServices job;
  // The scan's ports; empty ones are filled by the finalization library.
  finalize::ScanPorts scan;
  const common::Clock* clock = &common::real_clock();
  // Every finalization run, its passes and the recovery worker stop at it:
  // the exit cancels it, and what they left on disk is taken up again at
  // the next start.
  runtime::CancellationToken stop;
  // Queues the workflows of a finalization's end, after its announcement:
  // those of "finalized" when it completed, of "finalize_failed" when it
  // failed. Empty: none run.
  std::function<void(std::string_view session_id, bool completed)> dispatch_workflows;
};

// The one thread "tamsu-finalize-recovery" that finalizes queued sessions
// one after another; registered as "FinalizeRecoveryWorker". Its owner
// stops it with a time limit.
class FinalizeRecoveryWorker {
 public:
  static constexpr std::string_view state_name = "FinalizeRecoveryWorker";
  using Job = std::function<void(const std::string& session_id)>;
  // `stop` is the token the session in hand stops at; `dropped` is given
  // each session that is let go without being started: dropped from the
  // queue by `stop`, or refused by `enqueue`.
  explicit FinalizeRecoveryWorker(Job job,
                                  runtime::CancellationToken stop = runtime::CancellationToken(),
                                  Job dropped = {});
  ~FinalizeRecoveryWorker();
  FinalizeRecoveryWorker(const FinalizeRecoveryWorker&) = delete;
  FinalizeRecoveryWorker& operator=(const FinalizeRecoveryWorker&) = delete;

  // Drops what is queued, cancels the token so the session in hand stops at
  // its next stage or track, and waits for the thread at most `limit`; a
  // thread still busy then goes to the late joiner (named in the log), so
  // the exit never waits longer. Later sessions are refused.
  void stop(std::chrono::milliseconds limit = kStopLimit);
  // False when the thread could not be started or the worker is stopping;
  // nothing is queued then.
  // A session already queued or in hand is not queued again.
  bool enqueue(std::vector<std::string> session_ids);
  // Runs `scan` on the worker's thread once `delay` has passed and nothing
  // is queued or in hand, unless the worker stops first. One scan waits at
  // a time: a second call replaces it and keeps the earlier moment. False
  // when the thread could not be started or the worker is stopping.
  bool rescan_after(std::chrono::milliseconds delay, std::function<void()> scan);
  // Whether the session is queued or in hand.
  bool holds(const std::string& session_id);
  // Waits until the queue is empty and no session is in hand, at most
  // `limit`; true when it is.
  bool wait_idle(std::chrono::milliseconds limit);

  static constexpr std::chrono::milliseconds kStopLimit{3000};

 private:
  // Shared with the thread, which may outlive the worker once handed over.
  struct Shared;
  // Starts the thread when it is not running; under the shared lock.
  bool start_locked();
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

AppError app_error_from_finalize(const finalize::FinalizeError& error);

// The cascade's context for a session: its folder, this machine's denoise
// setting and the registered services.
[[nodiscard]] std::expected<finalize::FinalizeContext, AppError> finalize_context_for(
    ShellPort& shell, profile::AppState& state, const std::string& session_id);

// The job of `recording_finalize_and_summarize`: refused at once with
// Config "This recording is still being processed." while the session is
// registered; Provider "os thread panicked" when the cascade threw.
[[nodiscard]] std::expected<finalize::FinalizeOutcome, AppError> start_session_finalize(
    ShellPort& shell, profile::AppState& state, const finalize::FinalizeRequest& request);
// The finishing of a session just imported from a phone (the import
// worker's thread), registered like a finalization so nothing else
// finalizes it meanwhile and `is_finalize_running` answers true. While
// another finalization of the session runs it waits for that run to end,
// then finishes the session; the exit's stop ends the wait. Failures are
// logged.
void finish_imported_phone_session(ShellPort& shell, profile::AppState& state,
                                   const std::string& session_id,
                                   const finalize::PhoneFinishProgress& progress);
// The import worker's finishing port over it, the stages reported by name
// ("audio", "transcript", "summary", "chapters"). The port keeps `state`;
// `shell` outlives it.
decltype(phone_sync::ImportPorts::finish) imported_phone_finish_port(
    ShellPort& shell, std::shared_ptr<profile::AppState> state);
// The job of `recording_resume_finalize`: registered like a start, so it
// is refused at once with the same Config while the session is registered,
// and a second run or an edit that asks the registry is refused while it
// waits for the background runner or runs.
[[nodiscard]] std::expected<finalize::FinalizeOutcome, AppError> resume_session_finalize(
    ShellPort& shell, profile::AppState& state, const finalize::FinalizeRequest& request);

// Finalizes a queued session in-app with the label gate skipped, then
// announces it "finalized". Skipped (logged) while another finalization of
// it runs. A run stopped by the exit gives its counted attempt back and
// announces nothing; so does a session deleted meanwhile.
void finalize_orphan_in_app(ShellPort& shell, profile::AppState& state,
                            const std::string& session_id);

// The launch reconcile and the orphan scan of the profile's sessions; the
// sessions found go to the recovery worker. A session the worker holds is
// neither counted nor queued again.
void run_orphan_scan(ShellPort& shell, profile::AppState& state);

// The scan's ports of the running program: process liveness, the active
// recording, the registry and the recovery worker, events.
finalize::ScanPorts program_scan_ports(ShellPort& shell);

// The reply of `read_finalize_status`: the stored status, or "done" at 1.0
// when a running stage's session is stamped finalized and not interrupted.
std::optional<records::FinalizeStatus> finalize_status_for_reply(
    const std::filesystem::path& session_dir);

std::vector<CommandDef> finalize_command_rows();

// The session passes of the cascade that other subsystems run (the batch
// transcription, the gap patch, the dedup pass, the diarization and its
// voiceprint steps), put into the services made for the profile; the
// program's are the session, voiceprint and assistant commands'. Without
// a diarization put in, the cascade logs it as unavailable. The passes stop
// at `stop`.
using FinalizePassesPort =
    std::function<void(profile::AppState& profile, finalize::FinalizeServices& services,
                       const runtime::CancellationToken& stop)>;

// The program's finalization: the cascade's services with `passes`, the
// recovery worker, and the launch reconcile with the orphan scan, started
// through `spawn`. The worker is returned so the program drops it before
// the shell.
std::shared_ptr<FinalizeRecoveryWorker> wire_finalize(ShellPort& shell,
                                                      std::shared_ptr<profile::AppState> state,
                                                      FinalizePassesPort passes, TaskSpawner spawn);

// The same in parts, for a start-up that registers the states itself and
// scans once the vault had its chance to open.
struct FinalizeStates {
  std::shared_ptr<FinalizeServicesState> services;
  std::shared_ptr<FinalizeRecoveryWorker> worker;
};
FinalizeStates finalize_states(ShellPort& shell, std::shared_ptr<profile::AppState> state,
                               FinalizePassesPort passes);
void start_orphan_scan(ShellPort& shell, std::shared_ptr<profile::AppState> state,
                       const TaskSpawner& spawn);

// The exit's first word to the finalization: every run stops at its next
// stage or track, and an imported session's finishing that waits for
// another run of its session stops waiting; returns at once.
void cancel_finalizing(ShellPort& shell);

// What the exit does for the finalization: cancel_finalizing, then the
// recovery worker is waited for at most `limit`.
void stop_finalizing(ShellPort& shell,
                     std::chrono::milliseconds limit = FinalizeRecoveryWorker::kStopLimit);

}  // namespace tamsu::app
