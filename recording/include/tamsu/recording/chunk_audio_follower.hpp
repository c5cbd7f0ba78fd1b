// Follows one per-chunk audio file of a running session: each call delivers
// what was appended to the chunk files since the last call, chunk by chunk
// in index order, placed on the session timeline, and ends each chunk once
// it is complete (or, with `finishing`, every chunk still open).
//
//   ChunkAudioFollower follower(session_dir, ChunkAudioSource::MicLiveAec);
//   auto done = read_live_aec_audio(follower, false, [&](const AudioFollowerEvent& e) { ... });
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "tamsu/records/manifest.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

enum class ChunkAudioSource { System, Mic, MicLiveAec };

struct ChunkCursor {
  bool seen = false;
  std::uint64_t seen_length = 0;
  std::optional<std::uint64_t> final_length;
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint32_t chunk_index = 0;
  bool done = false;
};

struct ChunkAudioFollower {
  ChunkAudioFollower(std::filesystem::path session, ChunkAudioSource followed)
      : session_dir(std::move(session)), source(followed) {}

  std::filesystem::path session_dir;
  ChunkAudioSource source;
  std::vector<records::ChunkManifest> chunks;
  struct Stamp {
    std::filesystem::file_time_type modified;
    std::uint64_t length = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp;
  std::vector<ChunkCursor> cursors;
  std::vector<float> buffer;
};

struct FollowerSamples {
  std::span<const float> samples;  // valid during the call only
  std::uint64_t offset = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t chunk_start_ms = 0;
};
struct FollowerChunkEnd {
  std::uint64_t samples_read = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t chunk_start_ms = 0;
};
using AudioFollowerEvent = std::variant<FollowerSamples, FollowerChunkEnd>;

// Manifest failures fail the call before any sample; a sample read failure
// fails it after the earlier chunks' events, that chunk's offset unchanged.
[[nodiscard]] std::expected<void, syncsafe::IoError> read_live_aec_audio(
    ChunkAudioFollower& follower, bool finishing,
    const std::function<void(const AudioFollowerEvent&)>& sink);

}  // namespace tamsu::recording
