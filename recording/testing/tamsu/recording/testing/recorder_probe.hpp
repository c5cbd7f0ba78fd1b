// For tests: what a test needs of a recorder beyond its public operations.
// A recorder without capture or threads for a session a test carries on by
// hand, and read access to the cells the recorder shares with its
// supervisor, capture and live pipeline, so a test can check what an
// operation did to them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/recorder.hpp"

namespace tamsu::recording::testing {

struct RecorderProbe {
  // A Recording recorder of an existing session folder: no capture, no
  // threads, no chunk open. Pause, resume and stop act on its manifest and
  // heartbeat only; the caller writes the manifest and heartbeat it wants.
  static std::unique_ptr<Recorder> without_capture(const std::filesystem::path& session_dir,
                                                   const common::Clock& clock) {
    std::unique_ptr<Recorder> recorder(new Recorder());
    recorder->handle_.session_dir = session_dir;
    recorder->clock_ = &clock;
    recorder->shared_ = std::make_shared<SupervisorShared>();
    recorder->heartbeat_path_ = session_dir / "heartbeat";
    return recorder;
  }

  static SupervisorShared& shared(const Recorder& recorder) { return *recorder.shared_; }
  static std::shared_ptr<SupervisorShared> shared_cells(const Recorder& recorder) {
    return recorder.shared_;
  }
  static const TrackChunkCounters& mic_counters(const Recorder& recorder) {
    return *recorder.mic_counters_;
  }
  static float speech_env_min_seed(const Recorder& recorder) {
    return recorder.speech_env_min_seed_->load();
  }
  static const MicSwitchMarker& mic_switch_marker(const Recorder& recorder) {
    return *recorder.mic_switch_marker_;
  }
  static std::optional<std::int64_t> open_chunk_started_at(const Recorder& recorder) {
    return recorder.open_chunk_started_at_;
  }
  // A rotation asked of capture and not answered yet.
  static bool rotation_pending(const Recorder& recorder) { return recorder.rotation_.has_value(); }
  // rotate_chunk as the watch task calls it, until the rotation it asked
  // for (if any) is answered, at most `limit`.
  static Result<bool> rotate_and_wait(Recorder& recorder,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto rotated = rotate_chunk(recorder);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (rotated && !*rotated && recorder.rotation_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      rotated = rotate_chunk(recorder);
    }
    return rotated;
  }
  static const system_sleep::SleepInhibitor* sleep_inhibitor(const Recorder& recorder) {
    return recorder.sleep_inhibitor_ ? &*recorder.sleep_inhibitor_ : nullptr;
  }
  // What the recorder's own supervisor acts through.
  static std::shared_ptr<OutputReroute> output_reroute(const Recorder& recorder) {
    return recorder.output_reroute_;
  }
  static audio::CaptureCommandSender capture_commands(const Recorder& recorder) {
    return recorder.capture_->commands;
  }
  static runtime::Sender<MicChange> mic_change_tx(const Recorder& recorder) {
    return *recorder.mic_change_tx_;
  }
};

}  // namespace tamsu::recording::testing
