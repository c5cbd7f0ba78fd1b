// What the transcription orchestrator reads of a session: its own narrow
// view of `manifest.json` (session id and each chunk's track files), and the
// per-chunk checkpoint that lets an interrupted run resume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

struct ChunkRef {
  std::uint32_t index = 0;
  // Empty when the chunk has no system track.
  std::string system_wav_relative;
  std::optional<std::string> mic_aec_wav_relative;
  std::string mic_wav_relative;
  // When the chunk was opened and closed (wall clock): a chunk opened as
  // the one before it closed goes on from its audio.
  std::int64_t started_at_unix_seconds = 0;
  std::optional<std::int64_t> ended_at_unix_seconds;
  bool operator==(const ChunkRef&) const = default;
};

struct ManifestRef {
  std::string session_id;
  // Whole and in file order: the view neither checks versions nor drops
  // repeated chunks.
  std::vector<ChunkRef> chunks;
  // The first chunk of each recording segment: a chunk named here began
  // after a pause, so its audio does not go on from the chunk before it.
  std::vector<std::uint32_t> segment_first_chunks;
  bool operator==(const ManifestRef&) const = default;
};

[[nodiscard]] json::Result<ManifestRef> read_manifest_ref(std::string_view manifest_bytes);

// "chunks/0007" for chunk 7, relative to the session folder.
std::filesystem::path chunk_folder_relative(std::uint32_t index);
// The chunk's checkpoint, "chunks/0007/transcript.json" inside the folder.
std::filesystem::path chunk_checkpoint_path(const std::filesystem::path& session_folder,
                                            std::uint32_t index);

// The file a checkpoint's track was transcribed from, as the manifest names
// it, with its size on disk and its sample count then (none when it was not
// on disk). A checkpoint is reused only while each of its tracks' files is
// still exactly so: a file rewritten since (rehydrated, echo-cancelled,
// recorded again) makes the chunk be transcribed again.
struct TrackSource {
  std::string source_wav_relative;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> samples;
  bool operator==(const TrackSource&) const = default;
};

struct ChunkCheckpoint {
  ChunkTranscript chunk;
  // One per track, in track order; empty in a checkpoint that predates
  // them, which is then never reused.
  std::vector<TrackSource> sources;
  // The engine that heard the tracks (its provider and model); a run with
  // another one transcribes the chunk again. None in a checkpoint that
  // predates them, which is then never reused.
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool operator==(const ChunkCheckpoint&) const = default;
};

// The checkpoint's bytes: the chunk's transcript in compact form, its
// sources after the tracks.
[[nodiscard]] json::Result<std::string> encode_chunk_checkpoint(const ChunkCheckpoint& checkpoint);
[[nodiscard]] json::Result<ChunkCheckpoint> decode_chunk_checkpoint(std::string_view bytes);

// Stores the chunk's checkpoint whole, under the session folder's lock
// (taken here: callers must not hold it) and sealed when the session is
// sealed, since it holds the meeting's words.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_chunk_checkpoint(
    const std::filesystem::path& session_folder, const ChunkCheckpoint& checkpoint);
// None when the chunk has no checkpoint that opens and decodes: the chunk
// is then transcribed again.
std::optional<ChunkCheckpoint> read_chunk_checkpoint(const std::filesystem::path& session_folder,
                                                     std::uint32_t index);

}  // namespace tamsu::records
