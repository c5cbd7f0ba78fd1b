/*
 * Converts live transcript lines to and from JSON, one object per line of text. One record writer
 * and one record reader serve both JSON text and parsed values, so the two forms cannot drift
 * apart. Decoding a single line reports its error, while parsing a received transcript drops bad
 * lines and keeps the rest.
 */
#include "tamsu/records/live_transcript.hpp"

#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/records/transcript_json.hpp"

namespace tamsu::records {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Writer;

// Indexed by the numeric value of LiveLineKind for writing, and the position found is cast back
// for reading, so the order here must follow that enum.
constexpr std::string_view kKindSpellings[] = {"final", "interim"};

// Positions in kLineFields, which read_record passes to its callback; both lists must keep the
// same order.
enum LineField : size_t {
  kTrack,
  kLiveTranscriptStart,
  kLiveTranscriptEnd,
  kText,
  kFinal,
  kReceivedUnix,
  kReceivedMs,
  kEngine,
  kLiveTranscriptModel,
  kKind,
  kWords,
};
constexpr Field kLineFields[] = {
    {"track"},
    {"start_ms"},
    {"end_ms"},
    {"text"},
    {"final"},
    {"received_at_unix"},
    {"received_at_ms", Presence::Defaulted},
    {"engine", Presence::Defaulted},
    {"model", Presence::Defaulted},
    {"kind", Presence::Defaulted},
    {"words", Presence::Defaulted},
};
constexpr RecordSpec kLineSpec{"LiveTranscriptLine", kLineFields};

}  // namespace

std::string_view live_line_kind_name(LiveLineKind kind) {
  return kKindSpellings[static_cast<size_t>(kind)];
}

// Sets both times from one clock value so that they agree: 1999 gives 1999 ms and 1 s. A negative
// time is stored as 0 in both.
void stamp_received_at(LiveTranscriptLine& line, std::int64_t unix_ms) {
  line.received_at_ms = unix_ms < 0 ? 0 : unix_ms;
  line.received_at_unix = line.received_at_ms / 1000;
}

void write_live_line_record(Writer& w, const LiveTranscriptLine& line) {
  w.begin_object();
  w.member("track", track_label(line.track));
  w.member("start_ms", line.start_ms);
  w.member("end_ms", line.end_ms);
  w.member("text", line.text);
  w.member("final", line.final);
  w.member("received_at_unix", line.received_at_unix);
  w.member("received_at_ms", line.received_at_ms);
  w.member("engine", line.engine);
  w.member("model", line.model);
  w.member("kind", live_line_kind_name(line.kind));
  // The key is left out when there are no words; the reader then leaves the list empty, so the
  // line survives the round trip.
  if (!line.words.empty()) {
    w.key("words");
    w.write_list(line.words, write_word);
  }
  w.end_object();
}

void read_live_line_record(Reader& r, LiveTranscriptLine& line) {
  r.read_record(kLineSpec, [&](size_t field) {
    switch (field) {
      case kTrack:
        line.track = static_cast<Track>(r.read_enum(kTrackLabels));
        break;
      case kLiveTranscriptStart:
        line.start_ms = r.read_u32();
        break;
      case kLiveTranscriptEnd:
        line.end_ms = r.read_u32();
        break;
      case kText:
        line.text = r.read_string();
        break;
      case kFinal:
        line.final = r.read_bool();
        break;
      case kReceivedUnix:
        line.received_at_unix = r.read_i64();
        break;
      case kReceivedMs:
        line.received_at_ms = r.read_i64();
        break;
      case kEngine:
        line.engine = r.read_string();
        break;
      case kLiveTranscriptModel:
        line.model = r.read_string();
        break;
      case kKind:
        line.kind = static_cast<LiveLineKind>(r.read_enum(kKindSpellings));
        break;
      case kWords:
        r.read_list([&] { read_word(r, line.words.emplace_back()); });
        break;
    }
  });
}

json::Result<std::string> encode_live_transcript_line(const LiveTranscriptLine& line) {
  return json::write_json_compact(line, write_live_line_record);
}

json::Result<LiveTranscriptLine> decode_live_transcript_line(std::string_view line) {
  return json::read_json_record<LiveTranscriptLine>(line, read_live_line_record);
}

json::Result<LiveTranscriptLine> live_transcript_line_from_value(const json::JsonValue& value) {
  return json::read_value_record<LiveTranscriptLine>(value, read_live_line_record);
}

// Returns the usable lines in the order received. In the callback, false ends the walk and true
// moves on to the next piece. For a good record, a blank line and an unfinished record, the result
// is one line: the blank is skipped and the unfinished piece ends the walk.
std::vector<LiveTranscriptLine> parse_received_live_transcript(std::string_view bytes) {
  std::vector<LiveTranscriptLine> lines;
  lines.reserve(4);
  size_t pieces = 0;
  common::for_each_line(bytes, [&](std::string_view piece, bool terminated) {
    // A sender may still be writing its last line; only whole lines count.
    if (!terminated || pieces == kReceivedLiveLineLimit) return false;
    // Counted before the checks, so blank and broken lines use up the limit too. This bounds the
    // work done on a received text, not just the size of the result.
    ++pieces;
    // Comes before trimming and parsing, so both work on valid UTF-8.
    if (!common::is_valid_utf8(piece)) return true;
    piece = common::trim_white_space(piece);
    if (piece.empty()) return true;
    auto value = json::parse_json(piece);
    if (!value) return true;
    // Received lines are taken as final whatever they say.
    if (auto* object = value->as_object()) object->erase("kind");
    auto line = live_transcript_line_from_value(*value);
    if (!line) return true;
    lines.push_back(std::move(*line));
    return true;
  });
  return lines;
}

}  // namespace tamsu::records
