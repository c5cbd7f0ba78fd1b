#include "tamsu/logging/log.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/sealfile/record_file.hpp"
#include "tamsu/sealfile/session_files.hpp"

namespace tamsu::records {
namespace {

constexpr std::string_view kLogTarget = "recording::live_transcript";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

std::expected<void, syncsafe::IoError> write_live_transcript_line(sealfile::RecordAppender& writer,
                                                                  const LiveTranscriptLine& line) {
  auto bytes = encode_live_transcript_line(line);
  if (!bytes) {
    return std::unexpected(syncsafe::IoError::with_message(syncsafe::IoErrorKind::InvalidData,
                                                           bytes.error().to_string()));
  }
  return sealfile::append_record_line(writer, std::string_view(*bytes));
}

std::expected<std::vector<LiveTranscriptLine>, syncsafe::IoError> read_live_transcript_file(
    const std::filesystem::path& path) {
  // One read of the whole plaintext: a sealed record file comes back as its
  // records each ended by a line feed, a plain file as written.
  auto bytes = sealfile::read_session_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string_view text = syncsafe::as_text(*bytes);
  size_t last_feed = text.rfind('\n');
  text = last_feed == std::string_view::npos ? std::string_view() : text.substr(0, last_feed + 1);

  std::vector<LiveTranscriptLine> lines;
  size_t place = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t feed = text.find('\n', pos);
    std::string_view record = text.substr(pos, feed - pos);
    pos = feed + 1;
    if (record.ends_with('\r')) record.remove_suffix(1);
    if (is_blank(record)) continue;
    auto line = decode_live_transcript_line(record);
    if (line) {
      lines.push_back(std::move(*line));
    } else {
      TAMSU_WARN(kLogTarget, "live_transcript line {} undecodable: {}", place,
                 line.error().to_string());
    }
    ++place;
  }
  return lines;
}

}  // namespace tamsu::records
