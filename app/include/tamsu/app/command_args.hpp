// Session records that travel inside command arguments rather than files.
// Every reader here fails with the JSON reader's message; the dispatcher (or
// `read_command_argument`) wraps it in the invalid-args text naming the key
// and the command.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/app/commands.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/diarize_track.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::app {

using records::DiarizeTrack;
using records::kDiarizeTrackNames;

// "mic", or an object whose only member is "mic" holding null; anything else
// fails with the JSON reader's message.
[[nodiscard]] std::expected<DiarizeTrack, std::string> diarize_track_from_value(
    const json::JsonValue& value);

// An array of attendees, each an object or a two-element list, in the order
// given. Anything else fails, null included; the first bad element fails the
// whole list.
[[nodiscard]] std::expected<std::vector<records::Attendee>, std::string> attendee_from_value(
    const json::JsonValue& value);

// The `attendees` member of a request record, for the request's own reader:
// a list that must be an array. A request where the member may be missing
// declares it Defaulted (start_recording: an empty list) or reads it through
// `read_optional` (session_meta_update: null and missing leave it unset).
void read_attendee_list(json::Reader& r, std::vector<records::Attendee>& attendees);

// For command rows: the optional `track` of the diarization commands, read
// as a DiarizeTrack.
extern const RecordReader kDiarizeTrackArg;
// For command rows: the optional `calendar` of tag_suggest_prerecord, read as
// a records::CalendarLink.
extern const RecordReader kCalendarLinkArg;

}  // namespace tamsu::app
