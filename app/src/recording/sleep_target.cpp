#include "tamsu/app/recording/sleep_target.hpp"

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/session_ids.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/session_segments.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "tamsu_app::sleep_watch";

}  // namespace

std::optional<desktop::SleepWatchSnapshot> ActiveRecordingTarget::snapshot() {
  auto snapshot = recording::active_recording_snapshot(handle_);
  if (!snapshot) return std::nullopt;
  auto id = recording::folder_session_id(snapshot->session_root);
  if (!id) return std::nullopt;
  switch (snapshot->state) {
    case records::RecorderState::Paused:
      return desktop::SleepWatchSnapshot{std::move(*id), true};
    case records::RecorderState::Recording:
      return desktop::SleepWatchSnapshot{std::move(*id), false};
    default:
      return std::nullopt;
  }
}

void ActiveRecordingTarget::settle_start() {
  if (!wait_for_start_to_end(handle_, sleeper_))
    TAMSU_WARN(kTarget, "recording: a start still runs at the system sleep; not paused");
}

std::expected<void, std::string> ActiveRecordingTarget::pause() {
  if (auto done = pause_active_session(state_, handle_, state_.clock()); !done)
    return std::unexpected(fmt_app_error(done.error()));
  return {};
}

std::expected<void, std::string> ActiveRecordingTarget::resume() {
  if (auto done = resume_active_session(state_, handle_, state_.clock()); !done)
    return std::unexpected(fmt_app_error(done.error()));
  return {};
}

std::expected<void, std::string> ActiveRecordingTarget::mark_post_sleep_segment(
    const std::string& session_id) {
  // The chunk lock for the whole rewrite, so the recording cannot stop or
  // change its segments halfway (a stop, a pause and a resume take it); not
  // the recording's lock, which a mute or a switch must find free while
  // the disk is slow.
  auto chunks = handle_.lock_chunks();
  auto folder = session_dir_for_id(state_.profile_dir(), session_id);
  if (!folder) return std::unexpected(fmt_app_error(folder.error()));
  if (auto marked = recording::mark_segment_after_sleep(*folder); !marked)
    return std::unexpected(fmt_app_error(recording_error_to_app_error(marked.error())));
  return {};
}

std::unique_ptr<desktop::SleepWatchTarget> recording_sleep_target(ShellPort& shell) {
  auto state = shell.states().get<profile::AppState>();
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!state || !handle) return nullptr;
  auto services = shell.states().get<RecordingServices>();
  // The state objects live as long as the shell's registry.
  return std::make_unique<ActiveRecordingTarget>(
      *state, *handle, services ? *services->sleeper : common::real_sleeper());
}

}  // namespace tamsu::app
