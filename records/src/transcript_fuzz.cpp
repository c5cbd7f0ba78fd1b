// Transcripts, live lines and summaries arrive from paired phones: whatever
// the bytes, the readers must answer with a record or an error, and a record
// they accept must write and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/records/live_transcript.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/records/transcript_json.hpp"

namespace {

// Aborts instead of using assert, so a failed check still stops the fuzzer in builds that define
// NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Rejected input is a valid outcome and ends the test. Accepted input may differ from our output
// in spacing or key order, so the first writing is compared with the second, not with the input.
void transcript_round_trip(std::string_view bytes) {
  auto transcript = tamsu::records::deserialize_session_transcript(bytes);
  if (!transcript) return;
  auto written = tamsu::records::serialize_session_transcript(*transcript);
  check(written.has_value());
  auto again = tamsu::records::deserialize_session_transcript(*written);
  check(again.has_value());
  auto rewritten = tamsu::records::serialize_session_transcript(*again);
  check(rewritten.has_value() && *rewritten == *written);
}

// Compares the decoded values, where the transcript test compares the written text.
void live_line_round_trip(std::string_view bytes) {
  auto line = tamsu::records::decode_live_transcript_line(bytes);
  if (!line) return;
  auto written = tamsu::records::encode_live_transcript_line(*line);
  check(written.has_value());
  auto again = tamsu::records::decode_live_transcript_line(*written);
  check(again.has_value() && *again == *line);
}

// The writer returns a plain string, so a failed write can only show up when the text is parsed
// again.
void summary_round_trip(std::string_view bytes) {
  auto summary = tamsu::records::parse_session_summary(bytes);
  if (!summary) return;
  std::string written = tamsu::records::summary_to_json(*summary);
  auto again = tamsu::records::parse_session_summary(written);
  check(again.has_value());
  check(tamsu::records::summary_to_json(*again) == written);
}

}  // namespace

// Every reader gets the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  transcript_round_trip(bytes);
  live_line_round_trip(bytes);
  // Lines taken from a received batch must each be encodable as well.
  for (const auto& line : tamsu::records::parse_received_live_transcript(bytes)) {
    auto written = tamsu::records::encode_live_transcript_line(line);
    check(written.has_value());
  }
  summary_round_trip(bytes);
  return 0;
}
