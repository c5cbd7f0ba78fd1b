// Small questions other subsystems ask of shared state and session files,
// each with a rule its callers rely on:
//
//   - session repair rebuilds a missing `meeting.opus` only when no chunk
//     has a track file that exists but does not open
//     (`chunk_has_unreadable_file`), so audio is never rebuilt from a
//     partial set of chunks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tamsu/app/app_error.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::app {

// True at the first of the chunk's microphone, system and echo-cancelled
// files that is a regular file but does not open as session audio (a sealed
// record file, a stream no key opens, an I/O error); missing files, folders
// and paths that would leave the session folder are passed over. Opens and
// closes, reads no audio.
bool chunk_has_unreadable_file(const std::filesystem::path& session_dir,
                               const records::ChunkManifest& chunk);

enum class RepairStep : std::uint8_t { Dedup, RerenderMd, BuildOpus, Summary, Chapters };

// "Dedup", "RerenderMd", "BuildOpus", "Summary", "Chapters".
std::string_view repair_step_name(RepairStep step);

// Config "build meeting.opus: {}".
AppError app_error_from_opus_build(recording::RecordingError error);

}  // namespace tamsu::app
