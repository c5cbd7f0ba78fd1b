/*
 * Stateless helpers for session state: one probes a chunk's stored audio for a file that exists
 * but will not open, the others turn a repair step or an opus build error into the text or
 * AppError shown for it.
 */
#include "tamsu/app/sessions/state_lookups.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/media_reader.hpp"

namespace tamsu::app {

bool chunk_has_unreadable_file(const std::filesystem::path& session_dir,
                               const records::ChunkManifest& chunk) {
  std::array<std::optional<std::string>, 3> stored = {
      chunk.mic_wav_relative, chunk.system_wav_relative, chunk.mic_aec_wav_relative};
  for (const std::optional<std::string>& relative : stored) {
    // An absent or empty entry means no such recording. Paths that will not join, missing files
    // and folders are skipped as well, so true needs a regular file on disk that the reader
    // refuses.
    if (!relative || relative->empty()) continue;
    auto path = records::join_relative_path(session_dir, *relative);
    if (!path) continue;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::status(*path, ec)) || ec) continue;
    if (!sealfile::open_media_reader(*path)) return true;
  }
  return false;
}

std::string_view repair_step_name(RepairStep step) {
  switch (step) {
    case RepairStep::Dedup:
      return "Dedup";
    case RepairStep::RerenderMd:
      return "RerenderMd";
    case RepairStep::BuildOpus:
      return "BuildOpus";
    case RepairStep::Summary:
      return "Summary";
    case RepairStep::Chapters:
      return "Chapters";
  }
  return "Dedup";
}

AppError app_error_from_opus_build(recording::RecordingError error) {
  return AppError::config(fmt::format("build meeting.opus: {}", error.to_string()));
}

}  // namespace tamsu::app
