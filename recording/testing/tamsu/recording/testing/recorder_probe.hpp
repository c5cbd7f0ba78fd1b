// For tests: what a test needs of a recorder beyond its public operations.
// A recorder without capture or threads for a session a test carries on by
// hand, and read access to the cells the recorder shares with its
// supervisor, capture and live pipeline, so a test can check what an
// operation did to them. The testing target `tamsu_recording_testing`;
// the recorder's public header knows nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/recorder.hpp"

namespace tamsu::recording::testing {

struct RecorderProbe {
  // A Recording recorder of an existing session folder: no capture, no
  // threads, no chunk open. Pause, resume and stop act on its manifest and
  // heartbeat only; the caller writes the manifest and heartbeat it wants.
  static std::unique_ptr<Recorder> without_capture(const std::filesystem::path& session_dir,
                                                   const common::Clock& clock);

  static SupervisorShared& shared(const Recorder& recorder);
  static std::shared_ptr<SupervisorShared> shared_cells(const Recorder& recorder);
  static const TrackChunkCounters& mic_counters(const Recorder& recorder);
  // Not const: a test clears its `heard` to learn when the track hears
  // something again.
  static TrackChunkCounters& system_counters(const Recorder& recorder);
  static float speech_env_min_seed(const Recorder& recorder);
  static const MicSwitchMarker& mic_switch_marker(const Recorder& recorder);
  static std::optional<std::int64_t> open_chunk_started_at(const Recorder& recorder);
  static const system_sleep::SleepInhibitor* sleep_inhibitor(const Recorder& recorder);
  // What the recorder's own supervisor acts through.
  static std::shared_ptr<OutputReroute> output_reroute(const Recorder& recorder);
  static audio::CaptureCommandSender capture_commands(const Recorder& recorder);
  static runtime::Sender<MicChange> mic_change_tx(const Recorder& recorder);
  // A rotation asked of capture and not answered yet.
  static bool rotation_pending(const Recorder& recorder);
  // rotate_chunk as the watch task calls it, until the rotation it asked
  // for (if any) is answered, at most `limit`.
  static Result<bool> rotate_and_wait(Recorder& recorder,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5));
};

}  // namespace tamsu::recording::testing
