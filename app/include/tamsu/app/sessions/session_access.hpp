// The session view over the sessions library: reading a session, deleting
// one, its playback copy, and the pickers whose choices other commands
// check (DialogPicks).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/workflows/facts.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

// What a deletion tells the rest of the program; every member may be empty
// (the subsystem behind it is not wired yet). State "SessionDeletionPorts".
struct SessionDeletionPorts {
  static constexpr std::string_view state_name = "SessionDeletionPorts";

  // The facts the "deleted" workflows need, taken while the session still
  // exists; none when they cannot be had.
  std::function<std::optional<workflows::SessionSnapshot>(std::string_view session_id)>
      snapshot_for_workflows;
  // Runs the workflows of the "deleted" trigger; only after a deletion
  // succeeded.
  std::function<void(const workflows::SessionSnapshot& snapshot)> dispatch_deleted_workflows;
  // Live speaker naming and live diarization of the session, each ended
  // (waiting a bounded time) before its folder goes.
  std::function<void(std::string_view session_id)> cancel_live_names;
  std::function<void(std::string_view session_id)> cancel_live_diarize;
  // Before the folder of a session a phone sent goes: its tombstone signed
  // in this desktop's name and stored, so the phone does not send it
  // again. An error keeps the folder (the vault is locked, the identity or
  // the tombstone store failed).
  std::function<std::expected<void, AppError>(std::string_view origin_device,
                                              std::string_view origin_session)>
      store_tombstone;
  // Once the folder is gone: the phone's import record of the session
  // cleared; a failure is logged there and never fails the deletion.
  std::function<void(std::string_view origin_device, std::string_view local_session_id)>
      clear_import_record;
  // Stops a recording of the session before its folder goes; an error
  // keeps the folder.
  std::function<std::expected<void, AppError>(std::string_view session_id)> stop_recording;
};

// The blocking part of delete_session, under the session lifecycle lock:
// Config "invalid session id: {}", SessionNotFound, the removal's refusals
// and Io "delete {}: {}".
[[nodiscard]] std::expected<void, AppError> delete_session_body(const profile::AppState& state,
                                                                std::string_view session_id,
                                                                const SessionDeletionPorts& ports);

// The handlers of the session view's rows (session_commands.hpp).
CommandResult read_session_command(CommandContext& ctx);
CommandResult delete_session_command(CommandContext& ctx);
CommandResult session_has_playback_audio_command(CommandContext& ctx);
CommandResult session_playback_url_command(CommandContext& ctx);
CommandResult session_playback_release_command(CommandContext& ctx);
CommandResult pick_import_audio_command(CommandContext& ctx);
CommandResult pick_directory_command(CommandContext& ctx);

}  // namespace tamsu::app
