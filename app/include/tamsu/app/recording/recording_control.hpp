// The commands that start, end, pause, resume and show the one active
// recording of the process (`recording::ActiveRecordingHandle`, whose lock
// rules are written in tamsu/recording/active_recording.hpp). A start waits
// up to 30 s for the teardown of the previous recording.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/desktop/meeting_support.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/active_recording.hpp"
#include "tamsu/recording/folder_restore.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/records/live_event.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/payloads.hpp"

namespace tamsu::app {

inline constexpr std::chrono::seconds kTeardownWait{30};

// The interface's start request.
struct StartRequest {
  std::uint32_t mic_source_id = 0;
  std::optional<std::uint32_t> system_source_id;
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::vector<std::string> tag_ids;
  std::optional<std::string> notes_md;
  std::optional<std::string> meeting_id;
  std::optional<records::CalendarLink> calendar_link;
  std::vector<records::Attendee> attendees;
  std::optional<bool> single_local_speaker;
};
// Reads the object form (only "mic_source_id" required) or the array form
// in declaration order.
[[nodiscard]] std::expected<StartRequest, std::string> start_request_from_value(
    const json::JsonValue& value);
extern const RecordReader kStartRequestArg;

// What a start asks of the capture side: resolve the devices, choose the
// live engines and start the recorder on the given folder.
struct CaptureStart {
  const StartRequest* request = nullptr;
  std::string session_id;
  std::filesystem::path session_dir;
  bool single_local_speaker = true;
  // The attendees' names and the vocabulary of the recording's tags,
  // without repeats.
  std::vector<std::string> hint_terms;
};
struct StartedRecorder {
  std::unique_ptr<recording::Recorder> recorder;
  std::string live_mode_label = "off";
  std::function<void()> bt_profile_restore;
};

// The services the recording commands use; registered at start-up next to
// the handle. Tests give fakes.
struct RecordingServices {
  static constexpr std::string_view state_name = "RecordingServices";
  // Device resolution, engine choice and the recorder start. Fails with the
  // `AppError` the start answers.
  std::function<std::expected<StartedRecorder, AppError>(const CaptureStart&)> start_capture;
  // Pins the session folder's key; may be empty while sealing is not wired.
  std::function<std::unique_ptr<recording::KeyPin>(const std::filesystem::path&)> pin_session_key;
  // The teardown runs here; empty: an OS thread of its own.
  std::function<void(std::function<void()>)> run_teardown;
  // Frees the microphone from the preview meters before capture opens; may
  // be empty.
  std::function<void()> release_preview_meters;
  // Live naming and diarization of a session; may be empty.
  std::function<void(const std::string& session_id, const std::filesystem::path& folder,
                     bool single_local_speaker)>
      start_live_workers;
  std::function<void(const std::string& session_id, bool cancel)> end_live_workers;
  // The device re-enumeration hook a stale-device retry calls with 1; may
  // be empty.
  std::function<void(int)> reenumerate;
  // Runs the watch task and the live event forwarder of each recording
  // (detached tasks of the runtime); empty: neither runs.
  std::function<void(std::function<void()>)> spawn_task;
  common::Sleeper* sleeper = &common::real_sleeper();
  const common::Clock* clock = &common::real_clock();
};

// ---- small helpers ----------------------------------------------------------

using common::unix_now_ms;
using common::unix_now_secs;
// "tamsu-{unix s}"; when that folder exists already, the next free number.
std::string new_session_id(const profile::AppState& state, const common::Clock& clock);
AppError recording_error_to_app_error(const recording::RecordingError& error);

// ---- snapshot ---------------------------------------------------------------

// ---- start ------------------------------------------------------------------

struct StartedCapture {
  records::RecordingSnapshot snapshot;
  std::optional<runtime::Receiver<recording::LiveEvent>> live_events;
  std::uint64_t generation = 0;
};

[[nodiscard]] std::expected<StartedCapture, AppError> start_capture_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle, RecordingServices& services,
    const StartRequest& request, bool hour12);
// The start command's core: the session started, announced to the interface.
[[nodiscard]] std::expected<records::RecordingSnapshot, AppError> begin_recording(
    ShellPort& shell, const StartRequest& request);
// Writes the request's fields into the new session's manifest, notes and
// meta.json; a blank title becomes the clock time in the user's style.
[[nodiscard]] std::expected<void, AppError> write_start_records(
    const std::filesystem::path& folder, const StartRequest& request, bool single_local_speaker,
    bool hour12, const common::Clock& clock = common::real_clock());
// Cleans up the folder of a failed start: removed when it holds nothing a
// recording made, else its manifest is repaired from the chunk audio and its
// heartbeat removed. Only logs.
void close_failed_start(const std::filesystem::path& folder);

[[nodiscard]] std::expected<records::SessionManifest, AppError> read_session_manifest(
    const std::filesystem::path& folder);
[[nodiscard]] std::expected<void, AppError> write_session_manifest(
    const std::filesystem::path& folder, const records::SessionManifest& manifest);

// ---- stop, cancel -----------------------------------------------------------

enum class FinishMode { Stop, Cancel, Abandon };

// Tears the recording down; the folder path for Stop.
[[nodiscard]] std::expected<std::string, AppError> finish_active_recording(
    std::unique_ptr<recording::ActiveRecording> active, ShellPort& shell, FinishMode mode);
// Tears a record already taken out of the handle down on a thread of its
// own (the teardown port's, when set), waiting for it.
[[nodiscard]] std::expected<std::string, AppError> finish_taken_recording(
    ShellPort& shell, std::unique_ptr<recording::ActiveRecording> active, FinishMode mode);
// Takes the record out and tears it down on its own thread.
[[nodiscard]] std::expected<std::string, AppError> stop_or_cancel(
    ShellPort& shell, recording::ActiveRecordingHandle& handle, FinishMode mode);

// ---- pause, resume ----------------------------------------------------------

[[nodiscard]] std::expected<std::string_view, AppError> pause_active_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle,
    const common::Clock& clock = common::real_clock());
[[nodiscard]] std::expected<std::string_view, AppError> resume_active_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle,
    const common::Clock& clock = common::real_clock());
// ---- stops other subsystems ask for ------------------------------------------

// Waits (80 × 100 ms at most) for a start in progress to end, so that what
// it started is in the slot; false when it still runs.
bool wait_for_start_to_end(recording::ActiveRecordingHandle& handle, common::Sleeper& sleeper);
// At exit: waits for a start in progress, then stops the active recording,
// if any.
void on_run_event(ShellPort& shell, common::Sleeper& sleeper);
// Before a session's folder is deleted: a recording of that session is
// stopped (its files closed, its key unpinned); any other is left alone.
// Fails only when the teardown never finished, which keeps the folder.
[[nodiscard]] std::expected<void, AppError> stop_recording_of(ShellPort& shell,
                                                              std::string_view session_id);

// ---- clock style, small commands --------------------------------------------

struct ClockStyle {
  static constexpr std::string_view state_name = "ClockStyle";
  std::atomic<bool> hour12{true};
};
// "%-I:%M %p" or "%-H:%M".
std::string format_clock_time(const common::CivilTime& time, bool hour12);

// The final lines of a session's live transcript, as the command answers.
[[nodiscard]] std::expected<JsonText, AppError> read_live_transcript(const profile::AppState& state,
                                                                     std::string_view session_id);

// ---- tasks of a running recording --------------------------------------------

// The watch task's notice step: a codec downshift pins the headset to CVSD
// in this machine's preferences and is not shown; every other notice goes
// to the interface as "audio-warning".
void forward_audio_notices(ShellPort& shell, const std::vector<recording::AudioNotice>& notices);
// One tick of the watch task: rotation and notices under the lock, then the
// clock check and the events. False once the recording of `generation` is
// no longer the active one.
bool recording_watch_tick(ShellPort& shell, recording::ActiveRecordingHandle& handle,
                          std::uint64_t generation,
                          const common::Clock& clock = common::real_clock());
// Ticks once a second until the recording of `generation` has ended.
void run_recording_watch(ShellPort& shell, std::uint64_t generation, common::Sleeper& sleeper);

// Live event names the forwarder knows besides those it relays as they are.
inline constexpr std::string_view kEngineSwitchedEvent = "engine-switched";
using records::mic_level_payload;
// The segment body with the recording's "session_id" added last.
std::string segment_payload_for_session(std::string_view body, std::string_view session_id);
// Relays one live event; events of a recording that is no longer the
// active one are dropped.
void forward_live_event(ShellPort& shell, recording::ActiveRecordingHandle& handle,
                        std::uint64_t generation, const std::string& session_id,
                        const recording::LiveEvent& event);
// Relays until the channel is closed and empty.
void run_live_event_forwarder(ShellPort& shell, runtime::Receiver<recording::LiveEvent> events,
                              std::uint64_t generation, std::string session_id);

}  // namespace tamsu::app
