// How much audio a chunk of a session holds, by the headers of its track
// files. The recorder measures a chunk when it closes it and when it
// repairs a manifest; neither reads a sample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "tamsu/records/manifest.hpp"

namespace tamsu::records {

// The larger frame count of the chunk's microphone and system files (the
// microphone's alone when the chunk has no system track); either one when
// the other cannot be read; nothing when neither can. The stored relative
// paths are joined under the folder with join_relative_path, so a path that
// would leave the folder measures as unreadable.
std::optional<std::uint64_t> wav_sample_count(const std::filesystem::path& session_dir,
                                              const ChunkManifest& chunk);

}  // namespace tamsu::records
