// The active recording's microphone while it runs: moving capture to
// another input node, and muting it.
//
// A switch looks the node up and settles a Bluetooth headset's profile
// before it takes the `ActiveRecordingHandle` lock (a profile change waits
// for the headset's input to appear); from the threshold lookup to the
// recorder's switch it holds the lock, so it does not interleave with a
// pause, a snapshot or a stop. Mute holds the lock for the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/bt_profile.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/profile/app_state.hpp"

namespace tamsu::app {

// The sound-server calls a switch makes; the real ones unless a test
// registers others (state "MicSwitchPorts").
struct MicSwitchPorts {
  static constexpr std::string_view state_name = "MicSwitchPorts";
  std::function<std::expected<std::vector<audio::AudioSource>, audio::AudioError>()> snapshot = [] {
    return audio::snapshot_pipewire_graph();
  };
  audio::BtProfilePort* bt_port = &audio::system_bt_profile_port();
};

// Moves the active recording to node `source_id` with the thresholds its
// stored speech levels give. A headset profile change made here is undone
// when the recording ends, unless the recording already holds one: then the
// first one is what the end restores.
[[nodiscard]] std::expected<void, AppError> switch_active_mic(
    profile::AppState& state, recording::ActiveRecordingHandle& handle, std::uint32_t source_id,
    const MicSwitchPorts& ports = {});

// Mutes or unmutes the current microphone. A sound server that refused is
// reported rather than answered as success: the user must not believe a
// live microphone is muted.
[[nodiscard]] std::expected<void, AppError> set_active_mic_muted(
    recording::ActiveRecordingHandle& handle, bool muted);

// The handlers of switch_recording_mic and set_mic_muted.
CommandResult switch_recording_mic_command(CommandContext& ctx);
CommandResult set_mic_muted_command(CommandContext& ctx);

}  // namespace tamsu::app
