#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/session_segments.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "commands::recording";
// The exit's and the deletion's lines keep the target they were logged
// under before they came here.
constexpr std::string_view kAppTarget = "tamsu_app";

}  // namespace

// ---- stop, cancel ----------------------------------------------------------------

std::expected<std::string, AppError> finish_active_recording(
    std::unique_ptr<recording::ActiveRecording> active, ShellPort& shell, FinishMode mode) {
  auto services = shell.states().get<RecordingServices>();
  const std::uint64_t seconds = recording::recorded_duration_ms(*active->recorder) / 1000;
  std::function<void()> bt_restore = std::move(active->bt_profile_restore);
  const std::string label = active->live_mode_label;
  const fs::path folder = active->recorder->session_dir();
  const std::optional<std::string> id = recording::folder_session_id(folder);
  auto stopped = recording::stop_recorder(std::move(active->recorder), mode == FinishMode::Stop);
  if (id && services && services->end_live_workers)
    services->end_live_workers(*id, mode != FinishMode::Stop);
  if (mode == FinishMode::Stop && id && active->session_key_pin) {
    recording::unpin_finished_session(*id, std::move(active->session_key_pin));
  }
  if (bt_restore) bt_restore();
  bool removal_failed = false;
  const bool existed_before = active->folder_before.has_value();
  if (mode == FinishMode::Cancel) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
      if (existed_before) {
        // The folder held a session before this recording: its records go
        // back to what they were and only what the recording added goes.
        common::Sleeper& sleeper = services ? *services->sleeper : common::real_sleeper();
        auto restored = recording::restore_folder_before(folder, *active->folder_before, sleeper);
        removal_failed = !restored;
        if (!restored) {
          TAMSU_WARN(kTarget, "recording: restoring cancelled session {}: {}", folder.string(),
                     restored.error());
        }
      } else {
        // The one session removal: the folder leaves its name before its
        // files go, so a cancel killed part way never leaves a listed
        // session holding part of its chunks.
        auto lifecycle = sessions::lock_session_lifecycle();
        auto removed = sessions::remove_session_dir(folder.parent_path(), folder);
        removal_failed = !removed || fs::exists(fs::symlink_status(folder, ec));
        if (removal_failed) {
          TAMSU_WARN(kTarget, "recording: removing cancelled session {}: {}", folder.string(),
                     removed ? std::string("still present") : removed.error().text);
        }
      }
    }
  }
  emit_recording_snapshot(shell, std::nullopt);
  std::expected<std::string, AppError> outcome;
  if (stopped) {
    TAMSU_INFO(kTarget, "recording: stopped after {}s recorded (live={}) -> {}", seconds, label,
               stopped->string());
    outcome = recording::display_path(*stopped);
  } else if (mode == FinishMode::Stop) {
    outcome = std::unexpected(recording_error_to_app_error(stopped.error()));
  } else {
    // What the recorder could not close is thrown away with the session:
    // only a folder left behind makes a cancel fail.
    TAMSU_WARN(kTarget, "recording: the discarded recording's stop reported: {}",
               stopped.error().to_string());
  }
  if (mode == FinishMode::Cancel && id) {
    // The library drops its cached listing and re-reads the folder; a
    // cancel that left files behind also answers an error, so it does not
    // pass for a clean one.
    emit_library_changed(
        shell, existed_before ? LibraryChangeKind::Updated : LibraryChangeKind::Deleted, *id);
    if (removal_failed) {
      outcome = std::unexpected(
          AppError::recording(existed_before ? "cancelled recording could not be fully undone"
                                             : "cancelled recording could not be removed"));
    }
  }
  active.reset();  // releases the pin and ends the pending teardown
  if (mode != FinishMode::Stop && outcome) return std::string();
  return outcome;
}

std::expected<std::string, AppError> stop_or_cancel(ShellPort& shell,
                                                    recording::ActiveRecordingHandle& handle,
                                                    FinishMode mode) {
  std::unique_ptr<recording::ActiveRecording> active;
  {
    // After a rotation, pause or resume in progress: they use the recorder
    // until they end.
    auto chunks = handle.lock_chunks();
    auto lock = handle.lock();
    active = std::move(handle.slot());
    handle.active_generation.store(0);
    handle.publish(std::nullopt);
  }
  if (!active) return std::unexpected(AppError::not_recording());
  return finish_taken_recording(shell, std::move(active), mode);
}

std::expected<std::string, AppError> finish_taken_recording(
    ShellPort& shell, std::unique_ptr<recording::ActiveRecording> active, FinishMode mode) {
  auto services = shell.states().get<RecordingServices>();
  std::expected<std::string, AppError> outcome =
      std::unexpected(AppError::recording("os thread panicked"));
  auto work = [&] {
    try {
      outcome = finish_active_recording(std::move(active), shell, mode);
    } catch (...) {
      outcome = std::unexpected(AppError::recording("os thread panicked"));
    }
  };
  if (services && services->run_teardown) {
    services->run_teardown(work);
  } else {
    try {
      std::thread thread([&] {
        runtime::set_current_thread_name("teardown");
        work();
      });
      thread.join();
    } catch (const std::system_error&) {
      // No thread to be had: the record is out of the handle already, so
      // tear it down here rather than leave it half alive.
      work();
    }
  }
  if (mode == FinishMode::Cancel && outcome) return std::string();
  return outcome;
}

// ---- pause, resume ----------------------------------------------------------------

namespace {

// The largest chunk index the recorder knows; 0 before its first chunk.
std::uint32_t last_chunk_of(const recording::Recorder& recorder) {
  std::uint32_t largest = 0;
  for (const auto& chunk : recorder.manifest().chunks) largest = std::max(largest, chunk.index);
  return largest;
}

std::expected<std::string_view, AppError> change_state(profile::AppState& state,
                                                       recording::ActiveRecordingHandle& handle,
                                                       const common::Clock& clock, bool pause) {
  // The chunk lock for the whole change, so that neither a rotation nor a
  // stop meets it half done and the recorder lives through it; the
  // recording's lock only to change the state and to look again at the
  // end. Closing or opening the chunk and the segment files go to the disk
  // between the two, as a rotation's do, so a mute, a microphone switch or
  // a snapshot meanwhile never waits for a disk that stalls.
  auto chunks = handle.lock_chunks();
  recording::Recorder* recorder = nullptr;
  std::uint64_t generation = 0;
  std::optional<std::uint32_t> closing;
  {
    auto lock = handle.lock();
    recording::ActiveRecording* active = handle.slot().get();
    if (active == nullptr || !active->recorder) return std::unexpected(AppError::not_recording());
    recorder = active->recorder.get();
    generation = active->generation;
    // The segments follow the recorder's own chunks, not whatever the last
    // manifest entry happens to be.
    closing = recording::open_chunk_index(*recorder);
    auto begun = pause ? recording::begin_pause(*recorder) : recording::begin_resume(*recorder);
    if (!begun) return std::unexpected(recording_error_to_app_error(begun.error()));
  }
  auto changed = pause ? recording::finish_pause(*recorder) : recording::finish_resume(*recorder);
  if (!changed) {
    if (!pause) {
      // The chunk lock kept the recorder alive; the state changes under
      // the recording's lock, as the begin step's did.
      auto lock = handle.lock();
      (void)recording::undo_resume_without_chunk(*recorder);
    }
    return std::unexpected(recording_error_to_app_error(changed.error()));
  }
  // A rotation asked before the pause is entered by it: the chunk it opened
  // is the one the pause closed.
  if (pause && closing) closing = std::max(*closing, last_chunk_of(*recorder));
  const std::uint64_t now = unix_now_secs(clock);
  std::optional<std::string> id = recording::folder_session_id(recorder->session_dir());
  TAMSU_INFO(kTarget, "recording: {} session {}", pause ? "paused" : "resumed",
             id ? fmt::format("Some(\"{}\")", *id) : std::string("None"));
  if (id) {
    auto folder = session_dir_for_id(state.profile_dir(), *id);
    // A recording outside the profile's sessions folder keeps its own.
    fs::path target = folder ? *folder : recorder->session_dir();
    auto written = pause ? recording::mark_segment_paused(
                               target, now, closing.value_or(last_chunk_of(*recorder)))
                         : recording::open_resume_segment(
                               target, now,
                               recording::open_chunk_index(*recorder).value_or(
                                   recording::next_chunk_index(recorder->manifest())));
    if (!written) return std::unexpected(AppError::config(std::move(written.error())));
  }
  auto lock = handle.lock();
  recording::ActiveRecording* active = handle.slot().get();
  if (active == nullptr || active->generation != generation)
    return std::unexpected(AppError::not_recording());
  return records::recorder_state_label(active->recorder->state());
}

}  // namespace

std::expected<std::string_view, AppError> pause_active_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle,
    const common::Clock& clock) {
  return change_state(state, handle, clock, true);
}

std::expected<std::string_view, AppError> resume_active_session(
    profile::AppState& state, recording::ActiveRecordingHandle& handle,
    const common::Clock& clock) {
  return change_state(state, handle, clock, false);
}

// ---- stops other subsystems ask for -----------------------------------------

bool wait_for_start_to_end(recording::ActiveRecordingHandle& handle, common::Sleeper& sleeper) {
  for (int waited = 0; waited < 80 && handle.starting.load(); ++waited)
    sleeper.sleep_for(std::chrono::milliseconds(100));
  return !handle.starting.load();
}

namespace {

// A stop already under way when the program ends (the stop command's, or a
// deletion's) is let finish within the start's bound: the process ends
// right after the exit steps, and would cut its flush short.
void wait_for_teardowns_at_exit(ShellPort& shell, recording::ActiveRecordingHandle& handle) {
  if (handle.teardowns->count() == 0) return;
  TAMSU_INFO(kAppTarget, "app exit: waiting for the recording's stop to finish");
  auto services = shell.states().get<RecordingServices>();
  const common::Clock& clock =
      services && services->clock ? *services->clock : common::real_clock();
  if (!handle.teardowns->wait_for_zero(clock, kTeardownWait))
    TAMSU_WARN(kAppTarget, "app exit: the recording's stop still runs after {}s",
               kTeardownWait.count());
}

}  // namespace

void on_run_event(ShellPort& shell, common::Sleeper& sleeper) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return;
  (void)wait_for_start_to_end(*handle, sleeper);
  bool active = false;
  {
    auto lock = handle->lock();
    active = handle->slot() != nullptr;
  }
  if (active) {
    TAMSU_INFO(kAppTarget, "app exit: flushing active recording");
    // The stop of the recording commands: it hands the session key's pin to
    // the finalize registry and ends the session's live workers.
    auto stopped = stop_or_cancel(shell, *handle, FinishMode::Stop);
    if (stopped) {
      TAMSU_INFO(kAppTarget, "recording: stopped at exit -> {}", *stopped);
    } else if (stopped.error().kind != AppErrorKind::NotRecording) {
      TAMSU_WARN(kAppTarget, "app exit: recorder teardown failed: {}",
                 fmt_app_error(stopped.error()));
    }
  }
  wait_for_teardowns_at_exit(shell, *handle);
}

std::expected<void, AppError> stop_recording_of(ShellPort& shell, std::string_view session_id) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return {};
  std::unique_ptr<recording::ActiveRecording> taken;
  {
    // After a rotation, pause or resume in progress: they use the recorder
    // until they end.
    auto chunks = handle->lock_chunks();
    auto lock = handle->lock();
    std::unique_ptr<recording::ActiveRecording>& slot = handle->slot();
    if (!slot || recording::folder_session_id(slot->session_dir) != session_id) return {};
    taken = std::move(slot);
    handle->active_generation.store(0);
    handle->publish(std::nullopt);
  }
  auto stopped = finish_taken_recording(shell, std::move(taken), FinishMode::Stop);
  // Only a teardown that never finished keeps the folder: otherwise the
  // recorder has let go of its files, whatever it reported.
  if (!stopped && stopped.error() == AppError::recording("os thread panicked"))
    return std::unexpected(stopped.error());
  if (!stopped)
    TAMSU_WARN(kAppTarget, "delete_session: the recording's stop reported: {}",
               fmt_app_error(stopped.error()));
  return {};
}

}  // namespace tamsu::app
