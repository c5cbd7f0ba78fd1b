#include "tamsu/app/recording/recording_devices.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/recording/speech_level_store.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "commands::recording";

recording::SwitchLevels switch_levels(const recording::MicThresholds& thresholds) {
  recording::SwitchLevels levels;
  levels.floor_seed = thresholds.speech_env_min_seed;
  if (thresholds.dead_air_floor) {
    // The floor is a sample level: never negative, at most full scale.
    levels.gate_floor = static_cast<std::uint16_t>(
        std::clamp<int>(*thresholds.dead_air_floor, 0, std::numeric_limits<std::int16_t>::max()));
  }
  return levels;
}

// The recording of `generation` remembers the job that ran; one that
// ended meanwhile has no microphone left to remember, and a mute made for
// it is taken back, or the microphone would stay muted for every program.
// An unmute a failover overtook leaves the microphone it moved the mute to,
// which is unmuted the same way, after the lock; one the stop overtook may
// have turned the microphone down again after the stop put the user's level
// back, which is then written again. Whether all went through.
bool end_mute_or_undo(recording::ActiveRecordingHandle& handle, std::uint64_t generation,
                      const recording::MicMuteJob& job) {
  std::optional<recording::MicMuteJob> left;
  bool ended = false;
  {
    auto lock = handle.lock();
    recording::ActiveRecording* active = handle.slot().get();
    if (active != nullptr && active->recorder && active->generation == generation) {
      left = recording::end_mic_mute(*active->recorder, job);
      ended = true;
    }
  }
  if (left) {
    recording::run_mic_mute(*left);
    return left->ok;
  }
  if (ended) return true;
  if (!job.muted) {
    if (auto again = recording::end_mic_unmute_after_stop(job)) recording::run_mic_mute(*again);
    return true;
  }
  recording::MicMuteJob undo = recording::undo_mic_mute(job);
  recording::run_mic_mute(undo);
  return true;
}

}  // namespace

std::expected<void, AppError> switch_active_mic(profile::AppState& state,
                                                recording::ActiveRecordingHandle& handle,
                                                std::uint32_t source_id,
                                                const MicSwitchPorts& ports) {
  auto graph = ports.snapshot();
  if (!graph) {
    return std::unexpected(
        AppError::recording(fmt::format("list sources: {}", graph.error().to_string())));
  }
  auto node = std::ranges::find_if(
      *graph, [&](const audio::AudioSource& candidate) { return candidate.id == source_id; });
  if (node == graph->end()) {
    return std::unexpected(AppError::recording(fmt::format("mic source {} not found", source_id)));
  }
  audio::AudioSource chosen = *node;
  const bool prefer_cvsd =
      recording::bt_node_prefers_cvsd(state.profile_dir(), state.machine_slug(), chosen.node_name);
  auto switched = audio::ensure_bt_mic_profile(chosen.node_name, prefer_cvsd, *ports.bt_port);
  if (!switched) return std::unexpected(AppError::recording(switched.error().to_string()));
  // Dropped without restoring whenever the switch does not go through: the
  // headset stays on its microphone profile.
  std::function<void()> new_guard;
  if (*switched) {
    chosen = (*switched)->mic;
    audio::BtProfilePort* port = ports.bt_port;
    new_guard = [flip = (*switched)->flip, port] { audio::restore_bt_profile(flip, *port); };
  }
  // An output's monitor would record what the machine plays as the user's
  // voice. A headset's monitor is fine once its profile switch gave the
  // headset's own input.
  if (chosen.kind == audio::DeviceKind::Monitor) {
    return std::unexpected(AppError::recording(
        fmt::format("source {} is an output's monitor, not a microphone", source_id)));
  }

  // The thresholds come from the speech-level file, read without the
  // recording's lock, which the window thread's reads must never wait on.
  auto devices = handle.lock_devices();
  bool voice_processed = false;
  {
    auto lock = handle.lock();
    recording::ActiveRecording* active = handle.slot().get();
    if (active == nullptr || !active->recorder) return std::unexpected(AppError::not_recording());
    voice_processed = active->recorder->mic_voice_processed();
  }
  const recording::MicThresholds thresholds = recording::mic_thresholds_for_device(
      state.profile_dir())(chosen.description, voice_processed);
  // A muted recording stays muted on the new microphone, and the old one is
  // given back as the user had it.
  std::optional<recording::MicMuteJob> give_back;
  std::optional<recording::MicMuteJob> mute_new;
  std::uint64_t generation = 0;
  {
    auto lock = handle.lock();
    recording::ActiveRecording* active = handle.slot().get();
    if (active == nullptr || !active->recorder) return std::unexpected(AppError::not_recording());
    recording::Recorder& recorder = *active->recorder;
    const bool muted = recorder.mic_muted();
    recording::MicMuteJob old_mic = recording::begin_mic_mute(recorder, false);
    auto moved = recording::switch_recorder_mic(recorder, chosen, switch_levels(thresholds));
    if (!moved) return std::unexpected(recording_error_to_app_error(moved.error()));
    // The end of the recording restores the first profile change made for it.
    if (!active->bt_profile_restore) active->bt_profile_restore = std::move(new_guard);
    TAMSU_INFO(kTarget, "recording: microphone switched to source {}", chosen.id);
    if (muted) {
      recording::MicMuteJob new_mic = recording::begin_mic_mute(recorder, true);
      if (new_mic.node != old_mic.node) {
        // Only the flag: the mute left the volume as it was, and the volume
        // it read is the auto-gain's, which puts back the one it found.
        old_mic.volume.reset();
        give_back = std::move(old_mic);
        mute_new = std::move(new_mic);
        generation = active->generation;
      }
    }
  }
  if (!mute_new) return {};
  // The sound server's programs run outside the recording's lock, as a
  // mute's do; capture writes silence meanwhile all the same.
  recording::run_mic_mute(*give_back);
  recording::run_mic_mute(*mute_new);
  if (!give_back->ok || !mute_new->ok)
    TAMSU_WARN(kTarget, "recording: the mute did not follow the microphone in the sound server");
  (void)end_mute_or_undo(handle, generation, *mute_new);
  return {};
}

std::expected<void, AppError> set_active_mic_muted(recording::ActiveRecordingHandle& handle,
                                                   bool muted) {
  // The sound server's programs may take seconds: they run with only the
  // devices lock held, so the recording's lock stays free for the other
  // commands and the recording's tasks.
  auto devices = handle.lock_devices();
  recording::MicMuteJob job;
  std::uint64_t generation = 0;
  {
    auto lock = handle.lock();
    recording::ActiveRecording* active = handle.slot().get();
    if (active == nullptr || !active->recorder) return std::unexpected(AppError::not_recording());
    job = recording::begin_mic_mute(*active->recorder, muted);
    generation = active->generation;
  }
  recording::run_mic_mute(job);
  if (!end_mute_or_undo(handle, generation, job)) job.ok = false;
  if (!job.ok) {
    return std::unexpected(AppError::recording(
        fmt::format("the sound server did not {} the microphone", muted ? "mute" : "unmute")));
  }
  return {};
}

CommandResult switch_recording_mic_command(CommandContext& ctx) {
  auto ports = ctx.shell().states().get<MicSwitchPorts>();
  auto done = switch_active_mic(*ctx.state<profile::AppState>(),
                                *ctx.state<recording::ActiveRecordingHandle>(), ctx.u32("sourceId"),
                                ports ? *ports : MicSwitchPorts{});
  if (!done) return std::unexpected(CommandFailure(std::move(done.error())));
  return JsonText{"null"};
}

CommandResult set_mic_muted_command(CommandContext& ctx) {
  auto done =
      set_active_mic_muted(*ctx.state<recording::ActiveRecordingHandle>(), ctx.boolean("muted"));
  if (!done) return std::unexpected(CommandFailure(std::move(done.error())));
  return JsonText{"null"};
}

}  // namespace tamsu::app
