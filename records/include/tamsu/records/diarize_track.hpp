// Which side of a call a diarization works on. Only ever a command argument,
// never stored; the command layer reads it by these names and the voiceprint
// library acts on it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamsu::records {

// Others: the far end (the system output track); Mic: the microphone track.
enum class DiarizeTrack : std::uint8_t { Others, Mic, Both };

inline constexpr std::array<std::string_view, 3> kDiarizeTrackNames = {"others", "mic", "both"};

}  // namespace tamsu::records
