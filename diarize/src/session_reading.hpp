// The small steps every part of a session's diarization reads its folder
// with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript_json.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/voiceprints/error.hpp"

namespace tamsu::diarize::detail {

inline DiarizeError voice_model_error(const voiceprints::VoiceprintError& error) {
  return DiarizeError::of(DiarizeError::Kind::Config, "voiceprint model: " + error.display());
}

inline std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The first entry of the chunk index.
inline const records::ChunkManifest* manifest_chunk(const records::SessionManifest& manifest,
                                                    std::uint32_t index) {
  for (const records::ChunkManifest& chunk : manifest.chunks) {
    if (chunk.index == index) return &chunk;
  }
  return nullptr;
}

// No segment of the session's transcript carries the cluster any more: the
// user removed the speaker while its voice was taken or matched. A
// transcript that cannot be read is no sign of that.
inline bool cluster_removed(const std::filesystem::path& folder, std::uint32_t cluster) {
  const auto path = sessions::session_transcript_path(folder);
  if (!path) return false;
  auto bytes = sealfile::read_session_file(*path);
  if (!bytes) return false;
  auto transcript = records::deserialize_session_transcript(text_of(*bytes));
  if (!transcript) return false;
  for (const records::ChunkTranscript& chunk : transcript->chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      for (const records::Segment& segment : track.segments) {
        if (segment.speaker_id == cluster) return false;
      }
    }
  }
  return true;
}

}  // namespace tamsu::diarize::detail
