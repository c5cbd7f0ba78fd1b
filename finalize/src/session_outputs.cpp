/*
 * Examines what a session has on disk: chunk audio that is present but does not parse, the chunk
 * folders, and whether the transcript and its deduplicated copy are still usable. Trouble with a
 * file comes back as none, false or a shorter list, at most with a logged warning, so callers
 * decide what to make again. The check of the deduplicated copy builds on the transcript reader,
 * since it compares a time stamp between the two.
 */
#include "session_outputs.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tamsu/finalize/cascade.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/wav_header.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::finalize {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "commands/finalize";

// A file that reads but does not decode: the run makes it again.
void warn_corrupt(const fs::path& path, std::string_view error) {
  TAMSU_WARN(kLogTarget, "finalize: {} is corrupt ({}); regenerating", path.string(), error);
}

}  // namespace

// A file that is not there is no damage: raw audio the user removed comes
// back from `meeting.opus`.
std::optional<std::string> unreadable_chunks_notice(const fs::path& folder,
                                                    const records::SessionManifest& manifest) {
  // True when the path joins, a regular file stands there and its WAV header does not read. An
  // empty name or a path that does not join counts as no damage.
  const auto unreadable = [&](const std::string& relative) {
    if (relative.empty()) return false;
    auto path = records::join_relative_path(folder, relative);
    return path && syncsafe::is_regular(*path) && !sealfile::read_wav_header(*path);
  };
  std::vector<std::uint32_t> chunks;
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    // The microphone file transcription takes: the echo-cancelled one
    // when it is there.
    std::string mic = chunk.mic_wav_relative;
    if (chunk.mic_aec_wav_relative) {
      auto aec = records::join_relative_path(folder, *chunk.mic_aec_wav_relative);
      if (aec && syncsafe::is_regular(*aec)) mic = *chunk.mic_aec_wav_relative;
    }
    // One entry per chunk, even when both its microphone and its system audio fail.
    if (unreadable(mic) || unreadable(chunk.system_wav_relative)) chunks.push_back(chunk.index);
  }
  if (chunks.empty()) return std::nullopt;
  std::string which;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Chunks 1, 4 and 6 become "1, 4 and 6"; two chunks get just " and ", and a single one gets no
    // separator.
    if (i > 0) which += i + 1 == chunks.size() ? " and " : ", ";
    which += std::to_string(chunks[i]);
  }
  return fmt::format("the audio of chunk{} {} could not be read; the rest is transcribed",
                     chunks.size() == 1 ? "" : "s", which);
}

// The order is whatever the directory iterator yields, which the standard leaves unspecified; a
// caller that needs chunk order has to sort.
std::vector<fs::path> list_chunk_folders(const fs::path& session_dir) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(session_dir / "chunks", ec);
  // A session without a "chunks" folder ends here with an empty list, not an exception.
  if (ec) return folders;
  // A listing that fails part way ends at the folders read until then.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A code of its own keeps a failed look at one entry apart from the listing's error; that
    // entry is skipped and the loop goes on.
    std::error_code status_ec;
    if (fs::is_directory(it->path(), status_ec)) folders.push_back(it->path());
  }
  return folders;
}

// None stands for two cases: a file that could not be read, which gets no warning here, and one
// that does not decode, which does.
std::optional<records::SessionTranscript> read_valid_transcript(const fs::path& path) {
  auto bytes = sealfile::read_session_file_retrying(path);
  if (!bytes) return std::nullopt;
  auto transcript = records::deserialize_session_transcript(syncsafe::as_text(*bytes));
  if (!transcript) {
    warn_corrupt(path, transcript.error().to_string());
    return std::nullopt;
  }
  return std::move(*transcript);
}

bool transcript_file_is_valid(const fs::path& path) {
  return read_valid_transcript(path).has_value();
}

bool dedup_file_is_current(const fs::path& session_dir) {
  const fs::path dedup_path = session_dir / "transcript.dedup.json";
  if (!syncsafe::is_regular(dedup_path)) return false;
  auto dedup_bytes = sealfile::read_session_file_retrying(dedup_path);
  if (!dedup_bytes) return false;
  auto dedup = json::parse_json(syncsafe::as_text(*dedup_bytes));
  if (!dedup) {
    warn_corrupt(dedup_path, dedup.error().to_string());
    return false;
  }
  const json::JsonValue* stamp = dedup->find("source_transcribed_at_unix_seconds");
  // Without an integer stamp there is nothing to compare, so the file counts as out of date. The
  // transcript is read only after this, as the last step.
  if (!stamp || !stamp->as_i64()) return false;
  auto transcript = read_valid_transcript(session_dir / "transcript.json");
  if (!transcript) return false;
  // Made from an older transcript (a re-transcription since): stale.
  return *stamp->as_i64() == transcript->transcribed_at_unix_seconds;
}

}  // namespace tamsu::finalize
