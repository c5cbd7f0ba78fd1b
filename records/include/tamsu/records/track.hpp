// The two tracks a recording captures: the microphone and the computer's
// audio output. Records write them "mic" and "system"; log lines and
// messages show "Mic" and "System".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamsu::records {

enum class Track : std::uint8_t { Mic, System };

// In the order of Track, as the records spell them.
inline constexpr std::array<std::string_view, 2> kTrackLabels = {"mic", "system"};

// "mic" or "system".
std::string_view track_label(Track track);
// "Mic" or "System".
std::string_view track_display_name(Track track);

}  // namespace tamsu::records
