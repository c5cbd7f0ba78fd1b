// What a session says about its speakers before and after a diarization:
// how many the attendee list suggests for the side to be diarized, and how
// many the last run looked for and found; with the JSON forms of those
// answers and of a run's outcome.
//
//   auto count = attendee_speaker_count(folder, id, DiarizeTrack::Others);  // 2, or none
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::diarize {

// The attendees of the side that will be diarized: a room recorded on a
// phone is all of them; "others" counts those not the user; "both" counts
// everyone unless the transcript has far-end speech, then "others". None
// when there is nothing to count. SessionNotFound, Io for an unreadable
// manifest, Config "parse manifest: {}".
[[nodiscard]] std::expected<std::optional<std::uint32_t>, DiarizeError> attendee_speaker_count(
    const std::filesystem::path& folder, std::string_view session_id,
    std::optional<voiceprints::DiarizeTrack> track);

// The manifest's count of the last diarization; the errors as above.
[[nodiscard]] std::expected<std::optional<records::DiarizeCount>, DiarizeError> read_diarize_count(
    const std::filesystem::path& folder, std::string_view session_id);

// {"source","requested","found"} or null.
std::string diarize_count_json(const std::optional<records::DiarizeCount>& count);
// The outcome's members in their declared order.
std::string diarize_outcome_json(const voiceprints::DiarizeOutcome& outcome);

}  // namespace tamsu::diarize
