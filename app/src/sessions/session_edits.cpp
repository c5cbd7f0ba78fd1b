#include "tamsu/app/sessions/session_edits.hpp"

#include <pthread.h>

#include <exception>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/assistant/ai_jobs.hpp"
#include "tamsu/common/time.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/profile/settings_store.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/runtime/cpu_budget.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sessions/session_edit.hpp"
#include "tamsu/syncsafe/leftovers.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kEditRowsTarget = "tamsu_app::sessions";

CommandResult edit_failed(AppError error) {
  return std::unexpected(CommandFailure(std::move(error)));
}
CommandResult edit_failed(const sessions::SessionError& error) {
  return edit_failed(app_error_from_session(error));
}

// A fault that escapes a body is the command's failure, never the task's.
CommandResult edit_guarded(std::string_view job, const std::function<CommandResult()>& body) {
  try {
    return body();
  } catch (const std::exception& fault) {
    return edit_failed(AppError::config(fmt::format("{} task failed: {}", job, fault.what())));
  } catch (...) {
    return edit_failed(AppError::config(fmt::format("{} task failed: unknown fault", job)));
  }
}

std::int64_t edit_now(const profile::AppState& state) {
  return std::max<std::int64_t>(common::unix_seconds(state.clock().wall_now()), 0);
}

// A summary or chapters the user asked for are being made of it: they are
// written once the model answers, and would describe what a cut removed.
bool ai_job_of(ShellPort& shell, std::string_view session_id) {
  auto jobs = shell.states().get<assistant::AiJobs>();
  if (!jobs) return false;
  for (const records::AiJob& job : assistant::snapshot_ai_jobs(*jobs))
    if (job.session_id == session_id) return true;
  return false;
}

// Recorded right now, finalized or summarized (a transcription tells by its
// mark).
sessions::SessionBusyTest busy_test(ShellPort& shell) {
  return [&shell](std::string_view session_id) {
    if (is_recording_session(shell, session_id)) return true;
    if (ai_job_of(shell, session_id)) return true;
    auto services = shell.states().get<SessionEditServices>();
    return services && services->finalizing && services->finalizing(session_id);
  };
}

bool vault_open_in(ShellPort& shell) {
  auto vault = shell.states().get<vault::VaultState>();
  return vault && vault->is_unlocked();
}

// A session whose transcript a cut changed is announced finalized, and
// what the user set to run when a session is finalized runs on it.
void announce_finalized(ShellPort& shell, const std::string& id) {
  emit_library_changed(shell, LibraryChangeKind::Finalized, id);
  auto services = shell.states().get<SessionEditServices>();
  if (services && services->dispatch_finalized) services->dispatch_finalized(id);
}

// A cut committed but not finished has still changed the session: the
// page is told, with the error.
CommandResult cut_failed(ShellPort& shell, const std::string& id,
                         const sessions::SessionError& error) {
  if (error.text.starts_with(sessions::kCutLeftUnfinished)) announce_finalized(shell, id);
  return edit_failed(error);
}

CommandResult truncate_after(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  ShellPort& shell = ctx.shell();
  auto state = ctx.state<profile::AppState>();
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return edit_failed(folder.error());
  auto cut = sessions::truncate_session({*folder, id, busy_test(shell)}, ctx.u64("cutMs"));
  if (!cut) return cut_failed(shell, id, cut.error());
  (void)sessions::rebuild_derived_after_edit(integrity_services(shell, *state), *folder, id);
  announce_finalized(shell, id);
  return JsonText{sessions::truncate_result_json(*cut)};
}

CommandResult split_at(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  ShellPort& shell = ctx.shell();
  auto state = ctx.state<profile::AppState>();
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return edit_failed(folder.error());
  auto split = sessions::split_session({*folder, id, busy_test(shell)}, ctx.u64("cutMs"));
  if (!split) return cut_failed(shell, id, split.error());
  const sessions::IntegrityServices services = integrity_services(shell, *state);
  (void)sessions::rebuild_derived_after_edit(services, *folder, id);
  (void)sessions::rebuild_derived_after_edit(
      services, folder->parent_path() / split->new_session_id, split->new_session_id);
  announce_finalized(shell, id);
  announce_finalized(shell, split->new_session_id);
  return JsonText{sessions::split_result_json(*split)};
}

}  // namespace

bool is_recording_session(ShellPort& shell, std::string_view session_id) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  return handle && recording::is_recording_session(*handle, session_id);
}

// On a thread of its own, which the task waits for: a repair may decode and
// encode a whole meeting.
CommandResult repair_session_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  ShellPort& shell = ctx.shell();
  auto state = shell.states().get<profile::AppState>();
  if (!state) return edit_failed(AppError::config("repair task failed: no profile"));
  auto folder = session_dir_for_id(state->profile_dir(), id);
  if (!folder) return edit_failed(folder.error());
  // Its rebuilds would race the recorder's, the finalization's, the
  // transcription's or another repair's own writes of the same files.
  if (busy_test(shell)(id)) return edit_failed(AppError::session_busy(id));
  // Marked as work on the session while it runs, so a cut or split, whose
  // busy test sees the mark, refuses rather than remove what the repair's
  // summary or chapters then describe; a cut already under way is waited
  // for, as it holds the lifecycle lock to its end. The look for a mark
  // already there and the marking are one step: of two repairs started
  // together, the second is refused.
  const recording::SessionWorkMark working(*folder, std::try_to_lock);
  if (!working.held()) return edit_failed(AppError::session_busy(id));
  { auto edits = recording::lock_session_lifecycle(); }
  const bool ai_allowed = vault_open_in(shell) && profile::machine_or_profile_setting(*state);
  std::optional<sessions::RepairOutcome> rebuilt;
  bool faulted = false;
  try {
    std::thread worker([&] {
      pthread_setname_np(pthread_self(), "tamsu-repair");
      try {
        rebuilt = sessions::repair_session_artifacts(integrity_services(shell, *state), *folder, id,
                                                     ai_allowed);
      } catch (...) {
        faulted = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return edit_failed(AppError::provider(fmt::format("blocking-pool join error: {}", e.what())));
  }
  if (faulted || !rebuilt) return edit_failed(AppError::provider("os thread panicked"));
  // Deleted while it was repaired: the rebuilds that failed for it are no
  // faults of its files, and there is nothing left to announce.
  if (recording::session_folder_deleted(*folder))
    return edit_failed(AppError::session_not_found(id));
  if (rebuilt->rebuilt != 0) emit_library_changed(shell, LibraryChangeKind::Updated, id);
  // A rebuild that failed is the answer, with its reason: a reply of 0
  // would read as nothing missing.
  if (!rebuilt->failures.empty())
    return edit_failed(AppError::config(fmt::format("{}", fmt::join(rebuilt->failures, "; "))));
  return JsonText{std::to_string(rebuilt->rebuilt)};
}

namespace {

CommandResult import_audio(CommandContext& ctx) {
  ShellPort& shell = ctx.shell();
  if (!vault_open_in(shell)) return edit_failed(AppError::vault_locked());
  const auto& request = ctx.record<sessions::ImportAudioRequest>("req");
  auto picks = shell.states().get<DialogPicks>();
  if (!picks)
    return edit_failed(AppError::config("the audio file was not chosen in the file picker"));
  auto claimed = picks->claim_audio(request.audio_path);
  if (!claimed) return edit_failed(claimed.error());
  auto state = ctx.state<profile::AppState>();
  auto imported = sessions::import_audio_file(
      {state->profile_dir() / "sessions", claimed->file, request, edit_now(*state)});
  if (!imported) {
    // Given back, so the user can try again with the same choice.
    picks->restore_audio(*claimed);
    return edit_failed(imported.error());
  }
  emit_library_changed(shell, LibraryChangeKind::Added, imported->session_id);
  auto services = shell.states().get<SessionEditServices>();
  if (services && services->dispatch_imported) services->dispatch_imported(imported->session_id);
  return JsonText{sessions::import_audio_result_json(*imported)};
}

constexpr json::Field kImportAudioFields[] = {{"audio_path"},
                                              {"title", json::Presence::Defaulted},
                                              {"tag_ids", json::Presence::Defaulted},
                                              {"notes_md", json::Presence::Defaulted},
                                              {"expected_speakers", json::Presence::Defaulted}};
constexpr json::RecordSpec kImportAudioSpec{"ImportAudioRequest", kImportAudioFields};
constexpr std::string_view kImportAudioKeys[] = {"audio_path", "title", "tag_ids", "notes_md",
                                                 "expected_speakers"};

constexpr json::Field kImportSessionFields[] = {
    {"title", json::Presence::Defaulted},         {"occurred_at", json::Presence::Defaulted},
    {"transcript_md", json::Presence::Defaulted}, {"summary_md", json::Presence::Defaulted},
    {"notes_md", json::Presence::Defaulted},      {"tag_ids", json::Presence::Defaulted}};
constexpr json::RecordSpec kImportSessionSpec{"ImportSessionRequest", kImportSessionFields};

}  // namespace

const RecordReader kImportAudioRequestArg{
    "ImportAudioRequest",
    [](const json::JsonValue& value) -> std::expected<std::any, std::string> {
      auto request = import_audio_request_from_value(value);
      if (!request) return std::unexpected(request.error().to_string());
      return std::any(std::move(*request));
    },
    kImportAudioKeys};

json::Result<sessions::ImportAudioRequest> import_audio_request_from_value(
    const json::JsonValue& value) {
  return json::read_value_record<sessions::ImportAudioRequest>(
      value, [](json::Reader& r, sessions::ImportAudioRequest& request) {
        r.read_record(kImportAudioSpec, [&](std::size_t field) {
          switch (field) {
            case 0:
              request.audio_path = r.read_string();
              break;
            case 1:
              request.title = r.read_optional([&] { return r.read_string(); });
              break;
            case 2:
              r.read_list([&] { request.tag_ids.push_back(r.read_string()); });
              break;
            case 3:
              request.notes_md = r.read_optional([&] { return r.read_string(); }).value_or("");
              break;
            case 4:
              request.expected_speakers = r.read_optional([&] { return r.read_u32(); });
              break;
          }
        });
      });
}

json::Result<sessions::ImportSessionRequest> import_session_request_from_value(
    const json::JsonValue& value) {
  // Every field may be left out at the end of the list form, but not all of
  // them: an empty list is no request.
  if (const auto* list = value.as_list(); list != nullptr && list->empty()) {
    return std::unexpected(json::JsonError{
        "invalid length 0, expected struct ImportSessionRequest with 6 elements", 0, 0});
  }
  return json::read_value_record<sessions::ImportSessionRequest>(
      value, [](json::Reader& r, sessions::ImportSessionRequest& request) {
        r.read_record(kImportSessionSpec, [&](std::size_t field) {
          auto text = [&] { return r.read_optional([&] { return r.read_string(); }); };
          switch (field) {
            case 0:
              request.title = text();
              break;
            case 1:
              request.occurred_at = r.read_optional([&] { return r.read_i64(); });
              break;
            case 2:
              request.transcript_md = text();
              break;
            case 3:
              request.summary_md = text();
              break;
            case 4:
              request.notes_md = text();
              break;
            case 5:
              r.read_list([&] { request.tag_ids.push_back(r.read_string()); });
              break;
          }
        });
      });
}

sessions::IntegrityServices integrity_services(ShellPort& shell, profile::AppState& state) {
  sessions::IntegrityServices services;
  services.dedup = [&state](std::string_view session_id) -> sessions::Result<void> {
    auto ran = run_dedup_in_background(state, session_id);
    if (!ran)
      return std::unexpected(sessions::SessionError::of(sessions::SessionError::Kind::Config,
                                                        fmt_app_error(ran.error())));
    return {};
  };
  if (auto edit = shell.states().get<SessionEditServices>()) {
    services.summary = edit->summary;
    services.chapters = edit->chapters;
  }
  return services;
}

CommandResult truncate_session_after_command(CommandContext& ctx) {
  return edit_guarded("truncate", [&] { return truncate_after(ctx); });
}

CommandResult split_session_at_command(CommandContext& ctx) {
  return edit_guarded("split", [&] { return split_at(ctx); });
}

CommandResult import_audio_meeting_command(CommandContext& ctx) {
  return edit_guarded("import", [&] { return import_audio(ctx); });
}

IntegritySweep::~IntegritySweep() { stop(); }

void IntegritySweep::stop(std::chrono::milliseconds limit) {
  started_ = true;
  run_->stop = true;
  std::lock_guard lock(thread_mutex_);
  if (!thread_.joinable()) return;
  bool ended = false;
  {
    std::unique_lock run_lock(run_->mutex);
    ended = run_->changed.wait_for(run_lock, limit, [this] { return run_->ended; });
  }
  if (ended) {
    thread_.join();
    return;
  }
  TAMSU_WARN(kEditRowsTarget,
             "integrity sweep: \"tamsu-integrity\" still rebuilding after {} ms; left to end on "
             "its own",
             limit.count());
  runtime::join_when_ended(std::move(thread_));
}

void IntegritySweep::join() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool IntegritySweep::start(ShellPort& shell, std::shared_ptr<profile::AppState> state) {
  if (!state || started_.exchange(true)) return false;
  std::lock_guard lock(thread_mutex_);
  try {
    thread_ = std::thread([run = run_, &shell, state = std::move(state)] {
      pthread_setname_np(pthread_self(), "tamsu-integrity");
      runtime::enter_background_priority();
      try {
        (void)sessions::repair_session_integrity(
            integrity_services(shell, *state), state->profile_dir() / "sessions",
            [&shell](std::string_view id) {
              emit_library_changed(shell, LibraryChangeKind::Updated, id);
            },
            run->stop);
        // Then what writers killed before their rename left, anywhere in
        // the profile: no reader takes it for a file (a model's can be
        // large), but the repair tells a note's or a split's creation cut
        // short by the temporary files it left.
        if (!run->stop) {
          if (const std::uint64_t removed =
                  syncsafe::remove_dead_temp_siblings(state->profile_dir(), state->clock());
              removed != 0)
            TAMSU_INFO(kEditRowsTarget, "integrity: removed {} file(s) writers that are gone left",
                       removed);
        }
      } catch (const std::exception& fault) {
        TAMSU_WARN(kEditRowsTarget, "integrity sweep stopped: {}", fault.what());
      }
      std::lock_guard run_lock(run->mutex);
      run->ended = true;
      run->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    TAMSU_WARN(kEditRowsTarget, "integrity sweep not started: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace tamsu::app
