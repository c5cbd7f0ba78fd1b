#include "tamsu/records/chunk_audio.hpp"

#include <algorithm>

#include "tamsu/records/relative_path.hpp"
#include "tamsu/sealfile/wav_header.hpp"

namespace tamsu::records {
namespace {

std::optional<std::uint64_t> frames_of(const std::filesystem::path& session_dir,
                                       std::string_view relative) {
  auto path = join_relative_path(session_dir, relative);
  if (!path) return std::nullopt;
  return sealfile::read_wav_header(*path);
}

}  // namespace

std::optional<std::uint64_t> wav_sample_count(const std::filesystem::path& session_dir,
                                              const ChunkManifest& chunk) {
  const auto mic = frames_of(session_dir, chunk.mic_wav_relative);
  if (chunk.system_wav_relative.empty()) return mic;
  const auto system = frames_of(session_dir, chunk.system_wav_relative);
  if (mic && system) return std::max(*mic, *system);
  return mic ? mic : system;
}

}  // namespace tamsu::records
