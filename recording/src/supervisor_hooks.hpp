// How a recording's supervisor reaches the recorder: the recorder's own
// start wires these, and the recorder tests drive a supervisor through them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/recording/recorder.hpp"

namespace tamsu::recording {

// The supervisor's hooks for a recording: what the recorder gives its
// supervisor to act on capture, the routing and the levels.
struct RecorderHookCells {
  // No queue: the supervisor's capture actions fail.
  audio::CaptureCommandSender commands{nullptr};
  std::shared_ptr<SupervisorShared> shared;
  runtime::Sender<MicChange> mic_change_tx;
  std::shared_ptr<std::atomic<float>> speech_env_min_seed;
  std::shared_ptr<MicSwitchMarker> mic_switch_marker;
  FlightRecorder flight_recorder;
  std::chrono::steady_clock::time_point start_instant;
  LevelStore level_store;
  std::shared_ptr<OutputReroute> output_reroute;
  std::function<std::vector<InputSource>()> list_sources;
  std::function<std::optional<std::string>()> default_source;
  // None: a dead microphone is never downshifted.
  audio::BtProfilePort* bt_profile_port = nullptr;
  // The sound-server calls that move a mute to the microphone a failover
  // went to; without set_node_mute the mute stays where it was.
  std::function<std::optional<float>(std::uint32_t)> get_node_volume = {};
  std::function<bool(std::uint32_t, float)> set_node_volume = {};
  std::function<bool(std::uint32_t, bool)> set_node_mute = {};
  const common::Clock* clock = &common::real_clock();
};
SupervisorCallbacks make_supervisor_hooks(RecorderHookCells cells);

}  // namespace tamsu::recording
