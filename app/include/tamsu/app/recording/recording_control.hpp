// The one active recording of the process and the commands that start, end,
// pause, resume and show it.
//
// `ActiveRecordingHandle` (state "ActiveRecordingHandle") is a mutex over an
// optional `ActiveRecording`. Commands that change the recording in place
// (pause, resume, switch, mute, snapshot) hold the lock for the whole
// change, the manifest update included; stop and cancel hold it only to
// take the record out and tear it down on a thread of their own. Background
// tasks never wait or emit while holding it.
//
// Starts are serialised by an atomic gate rather than by the lock, and a
// start waits (up to 30 s) for the teardown of the previous recording, so
// the devices and the session key of the old one are released first.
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
#include "tamsu/app/finalize/finalize_jobs.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/profile/app_state.hpp"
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

// Counts started recordings whose teardown has not finished. A start waits
// for zero.
class PendingTeardowns {
 public:
  void note();
  // The one decrement; wakes every waiter.
  void end();
  std::uint32_t count() const;
  // Waits for zero until `budget` has passed on `clock` (measured from the
  // first wait); false when the budget ran out.
  bool wait_for_zero(const common::Clock& clock, std::chrono::nanoseconds budget);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t count_ = 0;
};

// The record of the running recording. Dropping it drops the recorder,
// releases the Bluetooth record and the key pin and ends the pending
// teardown, in that order.
struct ActiveRecording {
  ActiveRecording() = default;
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;
  ~ActiveRecording();

  std::unique_ptr<recording::Recorder> recorder;
  // Its session key outlives a lock of the vault.
  std::filesystem::path session_dir;
  // The clock baseline the snapshot reports.
  std::optional<std::uint64_t> clock_running_since_unix_ms;
  std::uint64_t recorded_ms = 0;
  std::string live_mode_label;
  // Restores the headset's previous Bluetooth profile; empty when the start
  // switched none.
  std::function<void()> bt_profile_restore;
  std::unique_ptr<KeyPin> session_key_pin;
  std::uint64_t created_at_unix_seconds = 0;
  bool single_local_speaker = true;
  // What the folder held before this recording; none when the recording
  // created it. Cancel puts such a folder back as it was.
  std::optional<recording::FolderBefore> folder_before;
  // Tells the tasks of one recording apart from those of the next.
  std::uint64_t generation = 0;
  std::shared_ptr<PendingTeardowns> teardowns;
};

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
  std::function<std::unique_ptr<KeyPin>(const std::filesystem::path&)> pin_session_key;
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

class ActiveRecordingHandle {
 public:
  static constexpr std::string_view state_name = "ActiveRecordingHandle";

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Under `lock()`.
  std::unique_ptr<ActiveRecording>& slot() { return slot_; }

  std::atomic<bool> starting{false};
  std::shared_ptr<PendingTeardowns> teardowns = std::make_shared<PendingTeardowns>();
  std::atomic<std::uint64_t> next_generation{1};
  // The generation of the record in the slot; 0 when empty. Read without
  // the lock by tasks that only want to know whether they are stale.
  std::atomic<std::uint64_t> active_generation{0};

 private:
  std::mutex mutex_;
  std::unique_ptr<ActiveRecording> slot_;
};

// ---- small helpers ----------------------------------------------------------

using common::unix_now_ms;
using common::unix_now_secs;
// The last component of the folder path; none when it has none or it is not
// UTF-8.
std::optional<std::string> folder_session_id(const std::filesystem::path& folder);
// "tamsu-{unix s}"; when that folder exists already, the next free number.
std::string new_session_id(const profile::AppState& state, const common::Clock& clock);
AppError recording_error_to_app_error(const recording::RecordingError& error);

// ---- snapshot ---------------------------------------------------------------

// Reads the baseline without changing it; the caller holds the lock.
records::RecordingSnapshot build_recording_snapshot(const ActiveRecording& active);
// Resets the baseline to now; none when nothing is recording.
std::optional<records::RecordingSnapshot> active_recording_snapshot(
    ActiveRecordingHandle& handle, const common::Clock& clock = common::real_clock());
void emit_recording_snapshot(ShellPort& shell,
                             const std::optional<records::RecordingSnapshot>& snapshot);
// The watch task's clock check: a snapshot when the clock was started,
// stopped or corrected, none otherwise.
std::optional<records::RecordingSnapshot> check_recording_clock(
    ActiveRecordingHandle& handle, const common::Clock& clock = common::real_clock());

// ---- start ------------------------------------------------------------------

struct StartedCapture {
  records::RecordingSnapshot snapshot;
  std::optional<runtime::Receiver<recording::LiveEvent>> live_events;
  std::uint64_t generation = 0;
};

[[nodiscard]] std::expected<StartedCapture, AppError> start_capture_session(
    profile::AppState& state, ActiveRecordingHandle& handle, RecordingServices& services,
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
    std::unique_ptr<ActiveRecording> active, ShellPort& shell, FinishMode mode);
// Tears a record already taken out of the handle down on a thread of its
// own (the teardown port's, when set), waiting for it.
[[nodiscard]] std::expected<std::string, AppError> finish_taken_recording(
    ShellPort& shell, std::unique_ptr<ActiveRecording> active, FinishMode mode);
// Takes the record out and tears it down on its own thread.
[[nodiscard]] std::expected<std::string, AppError> stop_or_cancel(ShellPort& shell,
                                                                  ActiveRecordingHandle& handle,
                                                                  FinishMode mode);

// ---- pause, resume ----------------------------------------------------------

[[nodiscard]] std::expected<std::string_view, AppError> pause_active_session(
    profile::AppState& state, ActiveRecordingHandle& handle,
    const common::Clock& clock = common::real_clock());
[[nodiscard]] std::expected<std::string_view, AppError> resume_active_session(
    profile::AppState& state, ActiveRecordingHandle& handle,
    const common::Clock& clock = common::real_clock());
// Closes the open segment at `now`, ending at the chunk the pause closed.
[[nodiscard]] std::expected<void, AppError> mark_segment_paused(const std::filesystem::path& folder,
                                                                std::uint64_t now,
                                                                std::uint32_t last_chunk_index);
// Closes a segment a failed pause update left open (at the last chunk
// before the new one, stopped when that chunk ended), then appends an open
// segment from `now` starting at the chunk the resume opened.
[[nodiscard]] std::expected<void, AppError> open_resume_segment(const std::filesystem::path& folder,
                                                                std::uint64_t now,
                                                                std::uint32_t first_chunk_index);

// ---- clock style, small commands --------------------------------------------

struct ClockStyle {
  static constexpr std::string_view state_name = "ClockStyle";
  std::atomic<bool> hour12{true};
};
// "%-I:%M %p" or "%-H:%M".
std::string format_clock_time(const common::CivilTime& time, bool hour12);

// Whether meeting detection can work here; set by the device-topology watcher.
struct MeetingDetection {
  static constexpr std::string_view state_name = "MeetingDetection";
  std::atomic<bool> connected{false};
};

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
bool recording_watch_tick(ShellPort& shell, ActiveRecordingHandle& handle, std::uint64_t generation,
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
void forward_live_event(ShellPort& shell, ActiveRecordingHandle& handle, std::uint64_t generation,
                        const std::string& session_id, const recording::LiveEvent& event);
// Relays until the channel is closed and empty.
void run_live_event_forwarder(ShellPort& shell, runtime::Receiver<recording::LiveEvent> events,
                              std::uint64_t generation, std::string session_id);

// start_recording, pause_recording, resume_recording, stop_recording,
// cancel_recording, recording_snapshot, switch_recording_mic, set_mic_muted,
// finish_recording, default_recording_title, set_clock_hour12,
// meeting_detection_support, read_live_transcript.
std::vector<CommandDef> recording_command_rows();

}  // namespace tamsu::app
