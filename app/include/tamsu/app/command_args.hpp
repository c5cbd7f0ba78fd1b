// Session records that travel inside command arguments rather than files.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::app {

// Which track or tracks a diarization command works on; only ever an
// argument, never stored.
enum class DiarizeTrack : std::uint8_t { Others, Mic, Both };

inline constexpr std::array<std::string_view, 3> kDiarizeTrackNames = {"others", "mic", "both"};

// "mic", or an object whose only member is "mic" holding null; anything else
// fails with the JSON reader's message.
std::expected<DiarizeTrack, std::string> diarize_track_from_value(const json::JsonValue& value);

// For command rows: the optional `track` argument.
extern const RecordReader kDiarizeTrackArg;

}  // namespace tamsu::app
