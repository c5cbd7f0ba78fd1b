/*
 * Handles the commands that read, delete and play back sessions and that let the user pick an
 * audio file or a folder. A handler takes its arguments and shared states from the CommandContext,
 * turns an AppError into a command failure and answers with JSON text. Playback and picking depend
 * on whether the vault is open. Deletion calls the optional hooks of SessionDeletionPorts around
 * delete_session_body, which checks the folder and removes it under the session lifecycle lock.
 * Chosen paths go into DialogPicks, where later checks look for them.
 */
#include "tamsu/app/sessions/session_access.hpp"

#include <sys/stat.h>

#include <memory>

#include "tamsu/app/dialog_picks.hpp"
#include "tamsu/app/events.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/app/sessions/passes.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/sessions/playback.hpp"
#include "tamsu/sessions/session_read.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app";

CommandResult failed(AppError error) { return std::unexpected(CommandFailure(std::move(error))); }

std::filesystem::path sessions_root(const profile::AppState& state) {
  return state.profile_dir() / "sessions";
}

// With no VaultState registered the vault counts as locked, so callers need no null check of their
// own.
bool vault_open(ShellPort& shell) {
  auto vault = shell.states().get<vault::VaultState>();
  return vault && vault->is_unlocked();
}

// No path gives a bare JSON null, not an empty string. The conversion is lossy, so bytes that are
// not UTF-8 do not survive into the reply.
JsonText path_reply(const std::optional<std::filesystem::path>& path) {
  if (!path) return JsonText{"null"};
  return json_string_text(common::utf8_lossy(path->native()));
}

// The chooser's answer; a failing dialog counts as no choice.
std::optional<std::filesystem::path> ask(ShellPort& shell, const FileDialog& dialog) {
  auto answer = shell.run_file_dialog(dialog);
  if (!answer) return std::nullopt;
  return *answer;
}

}  // namespace

CommandResult delete_session_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  ShellPort& shell = ctx.shell();
  auto held = shell.states().get<SessionDeletionPorts>();
  // Without registered ports every hook is empty, and each step below then skips itself.
  const SessionDeletionPorts ports = held ? *held : SessionDeletionPorts{};
  if (ports.stop_recording) {
    // A recording that cannot be stopped ends the command here: nothing is cancelled, removed or
    // announced yet.
    if (auto stopped = ports.stop_recording(id); !stopped) return failed(stopped.error());
  }
  std::optional<workflows::SessionSnapshot> snapshot;
  // Taken while the session's files still exist, because the workflows run only after they are
  // gone.
  if (ports.snapshot_for_workflows) snapshot = ports.snapshot_for_workflows(id);
  if (ports.cancel_live_names) ports.cancel_live_names(id);
  if (ports.cancel_live_diarize) ports.cancel_live_diarize(id);
  auto deleted = delete_session_body(*ctx.state<profile::AppState>(), id, ports);
  // Sent before the result is looked at, so a refused or missing session is announced as deleted
  // too.
  emit_library_changed(shell, LibraryChangeKind::Deleted, id);
  if (!deleted) return failed(deleted.error());
  if (snapshot && ports.dispatch_deleted_workflows) ports.dispatch_deleted_workflows(*snapshot);
  return JsonText{"null"};
}

CommandResult read_session_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  auto folder = session_dir_for_id(ctx.state<profile::AppState>()->profile_dir(), id);
  if (!folder) return failed(folder.error());
  auto view = sessions::read_session(*folder, id);
  if (!view) return failed(app_error_from_session(view.error()));
  return JsonText{sessions::session_view_json(*view)};
}

// Answers true only if an audio path resolves for the id; the reason for a false is not told.
CommandResult session_has_playback_audio_command(CommandContext& ctx) {
  // Never tried while the vault is locked; every refusal is a plain no.
  if (!vault_open(ctx.shell())) return JsonText{"false"};
  const std::string& id = ctx.text("sessionId");
  if (!validate_session_id(id)) return JsonText{"false"};
  auto resolved =
      sessions::resolve_playback_audio_path(sessions_root(*ctx.state<profile::AppState>()), id);
  return JsonText{resolved ? "true" : "false"};
}

CommandResult session_playback_url_command(CommandContext& ctx) {
  const std::string& id = ctx.text("sessionId");
  ShellPort& shell = ctx.shell();
  // Unlike the yes-or-no command above, each refusal here is an error the caller can tell apart.
  if (!vault_open(shell)) return failed(AppError::vault_locked());
  if (auto valid = validate_session_id(id); !valid) return failed(valid.error());
  auto state = shell.states().get<profile::AppState>();
  if (!state) return failed(AppError::config("playback task failed: no profile"));
  std::shared_ptr<vault::VaultState> vault = shell.states().get<vault::VaultState>();
  // The check at the top holds only for that moment. The callback shares ownership of the vault
  // state and reads it afresh whenever it is called, so a vault locked during the copy can be
  // noticed.
  auto url = sessions::prepare_playback_copy(sessions_root(*state), id,
                                             [vault] { return vault && vault->is_unlocked(); });
  if (!url) return failed(app_error_from_session(url.error()));
  return json_string_text(*url);
}

CommandResult pick_import_audio_command(CommandContext& ctx) {
  ShellPort& shell = ctx.shell();
  if (!vault_open(shell)) return failed(AppError::vault_locked());
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::OpenFile;
  dialog.filters = {{"Audio", {"mp3", "m4a", "aac", "wav", "flac", "ogg", "opus"}}};
  dialog.parent = ctx.window();
  std::optional<std::filesystem::path> chosen = ask(shell, dialog);
  // Looked up after the dialog: no picks lock is held while it is open.
  if (chosen) {
    if (auto picks = shell.states().get<DialogPicks>()) picks->remember_audio(*chosen);
  }
  return path_reply(chosen);
}

CommandResult pick_directory_command(CommandContext& ctx) {
  const std::string& purpose = ctx.text("purpose");
  ShellPort& shell = ctx.shell();
  // The purpose is judged before the vault, so an unknown one is a config error even while locked.
  // Of the known ones, some pass without an open vault: profile-switch does, profile-move gets
  // VaultLocked.
  if (auto known = check_folder_purpose(purpose); !known) return failed(known.error());
  if (!folder_purpose_allowed_locked(purpose) && !vault_open(shell))
    return failed(AppError::vault_locked());
  FileDialog dialog;
  dialog.kind = FileDialog::Kind::PickFolder;
  dialog.parent = ctx.window();
  std::optional<std::filesystem::path> chosen = ask(shell, dialog);
  if (chosen) {
    if (auto picks = shell.states().get<DialogPicks>()) picks->remember(purpose, *chosen);
  }
  return path_reply(chosen);
}

std::expected<void, AppError> delete_session_body(const profile::AppState& state,
                                                  std::string_view session_id,
                                                  const SessionDeletionPorts& ports) {
  // The id becomes a path component below, so it must pass before it is joined to the root.
  if (auto valid = validate_session_id(session_id); !valid) return std::unexpected(valid.error());
  const std::filesystem::path root = sessions_root(state);
  const std::filesystem::path folder = root / std::string(session_id);
  struct stat status {};
  // stat follows links, so a link to a directory passes here and is left to
  // canonical_session_path. Any stat failure is reported as a missing session.
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    return std::unexpected(AppError::session_not_found(std::string(session_id)));
  // Held until the function returns, so the path check, the tombstone and the removal happen under
  // one lock.
  auto lifecycle = sessions::lock_session_lifecycle();
  auto canonical = sessions::canonical_session_path(root, folder);
  if (!canonical) return std::unexpected(app_error_from_session(canonical.error()));
  // Read from the folder, hence before the removal; the hooks below use the copy.
  std::optional<sessions::SessionOrigin> origin = sessions::read_session_origin(folder, session_id);
  if (origin && ports.store_tombstone) {
    // Stored before the removal: if it fails, the folder is still there and the delete can be
    // tried again.
    if (auto stored = ports.store_tombstone(origin->device, origin->session); !stored)
      return std::unexpected(stored.error());
  }
  if (auto removed = sessions::remove_session_dir(root, folder); !removed)
    return std::unexpected(app_error_from_session(removed.error()));
  TAMSU_INFO(kTarget, "deleted session {} at {}", session_id,
             common::utf8_lossy(canonical->native()));
  // Reached only once the folder is gone. It takes the local id, while the tombstone took the
  // origin's session.
  if (origin && ports.clear_import_record) ports.clear_import_record(origin->device, session_id);
  return {};
}

// Asks for no open vault, so a copy can be released after locking. False means nothing was
// released for that url.
CommandResult session_playback_release_command(CommandContext& ctx) {
  const bool released = sessions::release_playback_url(ctx.text("url"));
  return JsonText{released ? "true" : "false"};
}

}  // namespace tamsu::app
