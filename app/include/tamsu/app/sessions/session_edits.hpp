// The edits of a recorded session over the sessions library: truncation,
// split, repair, the speakers and the audio import; and the integrity sweep
// the vault's first open starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sessions/import.hpp"
#include "tamsu/sessions/integrity.hpp"

namespace tamsu::profile {
class AppState;
}  // namespace tamsu::profile

namespace tamsu::app {

// What the edits need of other subsystems; each member may be empty (the
// subsystem behind it is not wired). State "SessionEditServices".
struct SessionEditServices {
  static constexpr std::string_view state_name = "SessionEditServices";

  // Whether a finalization of the session is registered.
  std::function<bool(std::string_view session_id)> finalizing;
  // The summary and chapter generators the repair may use.
  sessions::IntegrityServices::Rebuild summary;
  sessions::IntegrityServices::Rebuild chapters;
  // Runs the workflows of the "imported" trigger for a new session.
  std::function<void(std::string_view session_id)> dispatch_imported;
  // Runs the workflows of the "finalized" trigger for a session a cut or a
  // split announced finalized (each half of a split).
  std::function<void(std::string_view session_id)> dispatch_finalized;
};

[[nodiscard]] json::Result<sessions::ImportAudioRequest> import_audio_request_from_value(
    const json::JsonValue& value);
extern const RecordReader kImportAudioRequestArg;
// The MCP tool's arguments; `occurred_at` refuses a fraction.
[[nodiscard]] json::Result<sessions::ImportSessionRequest> import_session_request_from_value(
    const json::JsonValue& value);

// Whether this process is recording the session right now.
bool is_recording_session(ShellPort& shell, std::string_view session_id);

// The repair's services over the program's: the dedup pass at background
// priority, and the generators.
sessions::IntegrityServices integrity_services(ShellPort& shell, profile::AppState& state);

// The handlers of the edit rows (session_commands.hpp).
CommandResult truncate_session_after_command(CommandContext& ctx);
CommandResult split_session_at_command(CommandContext& ctx);
CommandResult repair_session_command(CommandContext& ctx);
CommandResult import_audio_meeting_command(CommandContext& ctx);
// The speakers' handlers (session_speakers.cpp).
CommandResult list_session_speakers_command(CommandContext& ctx);
CommandResult set_session_speaker_label_command(CommandContext& ctx);
CommandResult add_session_speaker_command(CommandContext& ctx);
CommandResult remove_speaker_cluster_command(CommandContext& ctx);

// The integrity sweep over every session, once per run: the first `start`
// runs it on the thread "tamsu-integrity" at nice 10, later ones do
// nothing. Going away stops it between two sessions and joins it.
class IntegritySweep {
 public:
  // A rebuild under way (a long meeting's audio, a dedup pass) does not
  // look at the stop: the exit waits this long for it, then leaves the
  // thread to the late joiner.
  static constexpr std::chrono::milliseconds kStopLimit{2000};

  IntegritySweep() = default;
  IntegritySweep(const IntegritySweep&) = delete;
  IntegritySweep& operator=(const IntegritySweep&) = delete;
  ~IntegritySweep();

  // Whether this call started it.
  bool start(ShellPort& shell, std::shared_ptr<profile::AppState> state);
  // Stops it between two sessions and joins it, waiting at most `limit`
  // for the session it is at; no start follows.
  void stop(std::chrono::milliseconds limit = kStopLimit);
  // Waits for the sweep to end (tests).
  void join();

 private:
  // What the thread shares with its owner; it outlives an owner that
  // stopped waiting.
  struct Run {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };

  std::atomic<bool> started_{false};
  std::shared_ptr<Run> run_ = std::make_shared<Run>();
  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace tamsu::app
