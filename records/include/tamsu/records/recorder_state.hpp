// The recorder's states. Snapshots and command answers carry the lower-case
// labels ("idle"); error texts show the display names ("Idle").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamsu::records {

enum class RecorderState : std::uint8_t { Idle, Recording, Paused, Stopped };

// In the order of RecorderState.
inline constexpr std::array<std::string_view, 4> kRecorderStateLabels = {"idle", "recording",
                                                                         "paused", "stopped"};

// "idle", "recording", "paused" or "stopped".
std::string_view recorder_state_label(RecorderState state);
// "Idle", "Recording", "Paused" or "Stopped".
std::string_view recorder_state_display_name(RecorderState state);

}  // namespace tamsu::records
