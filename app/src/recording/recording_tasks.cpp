// The two tasks that accompany a running recording: the once-a-second watch
// (rotation, clock corrections, audio notices) and the live event forwarder.
// Both are tied to one recording by its generation, so a task that outlives
// its recording never touches the next one.
#include <cmath>

#include <fmt/format.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/bt_prefs.hpp"

namespace tamsu::app {
namespace {

constexpr std::string_view kTarget = "commands::recording";

bool is_current(const recording::ActiveRecordingHandle& handle, std::uint64_t generation) {
  return handle.active_generation.load() == generation;
}

}  // namespace

void forward_audio_notices(ShellPort& shell, const std::vector<recording::AudioNotice>& notices) {
  for (const recording::AudioNotice& notice : notices) {
    if (const auto* downshift = std::get_if<recording::CodecDownshifted>(&notice.value)) {
      auto state = shell.states().get<profile::AppState>();
      if (!state) continue;
      recording::save_bt_prefs(state->profile_dir(), state->machine_slug(), downshift->mac_stem);
      if (recording::bt_prefers_cvsd(state->profile_dir(), state->machine_slug(),
                                     downshift->mac_stem)) {
        TAMSU_INFO(kTarget, "bt prefs: {} pinned to CVSD on this machine", downshift->mac_stem);
      }
      continue;
    }
    TAMSU_INFO(kTarget, "audio notice -> frontend: {}", recording::debug_string(notice));
    (void)shell.emit_all("audio-warning", recording::audio_notice_json(notice));
  }
}

bool recording_watch_tick(ShellPort& shell, recording::ActiveRecordingHandle& handle,
                          std::uint64_t generation, const common::Clock& clock) {
  std::vector<recording::AudioNotice> notices;
  {
    // The rotation makes the next chunk's folder and writes the manifest:
    // under the chunk lock alone, so a disk that holds it up keeps no
    // command that needs the recording's lock waiting. Stop takes the
    // record out under the chunk lock, so the recorder lives through it.
    auto chunks = handle.lock_chunks();
    recording::Recorder* recorder = nullptr;
    {
      auto lock = handle.lock();
      recording::ActiveRecording* active = handle.slot().get();
      if (active == nullptr || active->generation != generation || !active->recorder) {
        TAMSU_INFO(kTarget, "recording tick: exited");
        return false;
      }
      recorder = active->recorder.get();
    }
    // Never waits for capture either: a rotation is asked on one tick and
    // entered on a later one.
    if (auto rotated = recording::rotate_chunk(*recorder); !rotated) {
      TAMSU_WARN(kTarget, "chunk rotation failed: {}", rotated.error());
    }
    auto lock = handle.lock();
    notices = recording::drain_recorder_notices(*recorder);
  }
  if (auto snapshot = recording::check_recording_clock(handle, clock))
    emit_recording_snapshot(shell, snapshot);
  forward_audio_notices(shell, notices);
  return true;
}

void run_recording_watch(ShellPort& shell, std::uint64_t generation, common::Sleeper& sleeper) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return;
  auto services = shell.states().get<RecordingServices>();
  const common::Clock& clock =
      services && services->clock ? *services->clock : common::real_clock();
  do {
    sleeper.sleep_for(std::chrono::seconds(1));
  } while (recording_watch_tick(shell, *handle, generation, clock));
}

std::string segment_payload_for_session(std::string_view body, std::string_view session_id) {
  if (body.empty() || body.back() != '}') return std::string(body);
  return fmt::format("{},\"session_id\":{}}}", body.substr(0, body.size() - 1),
                     json::write_json_compact(json::JsonValue(session_id)));
}

void forward_live_event(ShellPort& shell, recording::ActiveRecordingHandle& handle,
                        std::uint64_t generation, const std::string& session_id,
                        const recording::LiveEvent& event) {
  // A late event of an ended recording must not show up in the next one.
  if (!is_current(handle, generation)) return;
  if (event.name == kEngineSwitchedEvent) {
    auto parsed = json::parse_json(event.payload_json);
    const json::JsonValue* model = parsed ? parsed->find("model") : nullptr;
    {
      auto lock = handle.lock();
      recording::ActiveRecording* active = handle.slot().get();
      if (active == nullptr || active->generation != generation) return;
      if (model != nullptr && model->as_string() != nullptr)
        active->live_mode_label = *model->as_string();
    }
    auto services = shell.states().get<RecordingServices>();
    const common::Clock& clock =
        services && services->clock ? *services->clock : common::real_clock();
    if (auto snapshot = recording::active_recording_snapshot(handle, clock))
      emit_recording_snapshot(shell, snapshot);
    return;
  }
  if (event.name == "transcript:segment") {
    TAMSU_DEBUG(kTarget, "live event forwarder: emitting segment event");
    if (auto sent =
            shell.emit_all(event.name, segment_payload_for_session(event.payload_json, session_id));
        !sent) {
      TAMSU_WARN(kTarget, "failed to emit transcript:segment: {}", sent.error().message);
    }
    return;
  }
  if (event.name == "recording:mic-silent") {
    auto parsed = json::parse_json(event.payload_json);
    const json::JsonValue* elapsed = parsed ? parsed->find("elapsed_ms") : nullptr;
    TAMSU_WARN(kTarget, "live event forwarder: mic silent after {}ms",
               elapsed != nullptr ? elapsed->as_u64().value_or(0) : 0);
    if (auto sent = shell.emit_all(event.name, event.payload_json); !sent) {
      TAMSU_WARN(kTarget, "failed to emit recording:mic-silent: {}", sent.error().message);
    }
    return;
  }
  (void)shell.emit_all(event.name, event.payload_json);
}

void run_live_event_forwarder(ShellPort& shell, runtime::Receiver<recording::LiveEvent> events,
                              std::uint64_t generation, std::string session_id) {
  auto handle = shell.states().get<recording::ActiveRecordingHandle>();
  if (!handle) return;
  TAMSU_INFO(kTarget, "live event forwarder: started");
  for (;;) {
    auto event = events.recv_blocking();
    if (!event) break;
    forward_live_event(shell, *handle, generation, session_id, *event);
  }
  TAMSU_INFO(kTarget, "live event forwarder: exited");
}

}  // namespace tamsu::app
