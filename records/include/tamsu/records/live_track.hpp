// The two tracks the live pipeline hears: the microphone and the computer's
// output.
#pragma once

#include <string_view>

namespace tamsu::records {

enum class LiveTrack { Mic, System };

// "mic" or "system".
std::string_view live_track_name(LiveTrack track);

}  // namespace tamsu::records
