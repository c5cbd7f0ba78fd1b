// The small steps every part of a session's diarization reads its folder
// with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tamsu/diarize/error.hpp"
#include "tamsu/records/manifest.hpp"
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

}  // namespace tamsu::diarize::detail
