// `live_transcript.jsonl`: one compact record per line, appended while a
// meeting is recorded, one line per recognizer event of either track.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/track.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::sealfile {
class RecordAppender;
}

namespace tamsu::records {

inline constexpr std::string_view kLiveTranscriptFileName = "live_transcript.jsonl";

enum class LiveLineKind { Final, Interim };

struct LiveTranscriptLine {
  Track track = Track::Mic;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  bool final = false;
  std::int64_t received_at_unix = 0;
  std::int64_t received_at_ms = 0;
  std::string engine;
  std::string model;
  LiveLineKind kind = LiveLineKind::Final;
  std::vector<Word> words;

  bool operator==(const LiveTranscriptLine&) const = default;
};

// "final" or "interim".
std::string_view live_line_kind_name(LiveLineKind kind);

// Sets both arrival stamps from the wall clock's Unix milliseconds (a clock
// before 1970 counts as 0).
void stamp_received_at(LiveTranscriptLine& line, std::int64_t unix_ms);

// One record as compact JSON, without the line feed.
[[nodiscard]] json::Result<std::string> encode_live_transcript_line(const LiveTranscriptLine& line);
// One record line, strictly: a missing key, a null, a repeated key or a
// misspelt enumeration makes it undecodable.
[[nodiscard]] json::Result<LiveTranscriptLine> decode_live_transcript_line(std::string_view line);
// The same rules over an already parsed value.
[[nodiscard]] json::Result<LiveTranscriptLine> live_transcript_line_from_value(
    const json::JsonValue& value);

// Most complete lines a received live transcript is searched for records.
inline constexpr std::size_t kReceivedLiveLineLimit = 200'000;

// A live transcript received from a phone: the records of its complete
// lines that decode, every `kind` read as final. Bad pieces are skipped in
// silence; never an error.
std::vector<LiveTranscriptLine> parse_received_live_transcript(std::string_view bytes);

// Appends one record to the session's live transcript through its line
// writer (sealed when the session is sealed), as one whole line.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_live_transcript_line(
    sealfile::RecordAppender& writer, const LiveTranscriptLine& line);
// The file's records in file order, interim and final alike. A line
// without its line feed is still being written and is left for the next
// read; a line that does not decode is logged and skipped.
[[nodiscard]] std::expected<std::vector<LiveTranscriptLine>, syncsafe::IoError>
read_live_transcript_file(const std::filesystem::path& path);

void write_live_line_record(json::Writer& w, const LiveTranscriptLine& line);
void read_live_line_record(json::Reader& r, LiveTranscriptLine& line);

}  // namespace tamsu::records
