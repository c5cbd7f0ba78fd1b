/*
 * Connects the text form of live transcript lines to sealed record files, one record for each
 * transcript line. Writing encodes a line first and appends it only if that worked, while reading
 * fetches the records and decodes them one by one. A file that cannot be read fails the call, but
 * a bad record costs only itself and a warning.
 */
#include "tamsu/logging/log.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/sealfile/record_file.hpp"

namespace tamsu::records {
namespace {

constexpr std::string_view kLogTarget = "recording::live_transcript";

}  // namespace

std::expected<void, syncsafe::IoError> write_live_transcript_line(sealfile::RecordAppender& writer,
                                                                  const LiveTranscriptLine& line) {
  auto bytes = encode_live_transcript_line(line);
  if (!bytes) {
    // An encoding failure is turned into an InvalidData I/O error, so callers handle one error
    // type, and nothing has been appended by then.
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string()));
  }
  return sealfile::append_record_line(writer, std::string_view(*bytes));
}

std::expected<std::vector<LiveTranscriptLine>, syncsafe::IoError> read_live_transcript_file(
    const std::filesystem::path& path) {
  auto read = sealfile::read_record_lines(path);
  if (!read) return std::unexpected(std::move(read.error()));
  // A last line without its line feed is normal while the recorder writes;
  // only damage is worth a warning.
  if (read->damaged > 0) {
    TAMSU_WARN(kLogTarget, "live_transcript: {} damaged line(s) skipped", read->damaged);
  }
  std::vector<LiveTranscriptLine> lines;
  lines.reserve(read->lines.size());
  for (std::size_t place = 0; place < read->lines.size(); ++place) {
    auto line = decode_live_transcript_line(read->lines[place]);
    if (line) {
      lines.push_back(std::move(*line));
    } else {
      // The place is the zero-based index within the records returned by the read.
      TAMSU_WARN(kLogTarget, "live_transcript line {} undecodable: {}", place,
                 line.error().to_string());
    }
  }
  return lines;
}

}  // namespace tamsu::records
