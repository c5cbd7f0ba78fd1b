// The records the steps of a session's diarization hand to each other: the
// speech windows of one side and their embeddings, the clustering result,
// the per-side plans and turns, and what a run reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tamsu/records/diarize_track.hpp"
#include "tamsu/records/manifest.hpp"

namespace tamsu::voiceprints {

// The log target of a session's diarization, wherever its steps run.
inline constexpr std::string_view kDiarizeLogTarget = "tamsu_app::commands::voiceprints";

// Diarization's times and ids are unsigned 32-bit values whose sums
// saturate rather than wrap.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > UINT32_MAX - a ? UINT32_MAX : a + b;
}

using records::DiarizeCountSource;
using records::DiarizeTrack;

// What diarize_session answers; the numbers are counted by the run.
struct DiarizeOutcome {
  std::uint32_t speakers = 0;  // one more than the highest cluster id in use
  std::uint32_t clustered = 0;
  std::optional<std::uint32_t> count;
  std::uint32_t segments_labeled = 0;
  std::uint32_t segments_seen = 0;
  std::optional<DiarizeCountSource> count_source;
  bool operator==(const DiarizeOutcome&) const = default;
};

enum class TrackSide : std::uint8_t { System, Mic };
// "System", "Mic".
std::string_view track_side_name(TrackSide side);

// The stretch of a window cluster audio is read from.
struct SampleSpan {
  std::uint32_t offset_ms = 0;  // inside the chunk file
  std::uint32_t length_ms = 0;
  // Overlaps stretches of two voices for less than 0.2 s in all.
  bool isolated = false;
  bool operator==(const SampleSpan&) const = default;
};

struct TurnWindow {
  std::optional<std::vector<float>> embedding;  // unit length, when embedded
  std::uint64_t file_index = 0;                 // into TurnWindowSet::files
  std::optional<SampleSpan> sample;
  std::uint32_t start_ms = 0;  // inside the chunk file
  std::uint32_t end_ms = 0;
  std::uint32_t chunk_offset_ms = 0;  // the chunk's start on the session timeline
};

struct TurnWindowFile {
  std::filesystem::path path;
  std::uint32_t chunk_index = 0;
  // The chunk's place in the transcript's chunk list, which the turns of
  // its windows are keyed by.
  std::uint64_t chunk_position = 0;
};

struct TurnWindowSet {
  std::vector<TurnWindowFile> files;
  std::vector<TurnWindow> windows;  // in time order
  TrackSide side = TrackSide::System;
};

struct ClusteringResult {
  std::vector<std::optional<std::uint32_t>> labels;  // one per window
  std::uint32_t speaker_count = 0;
};

struct SpeakerTurn {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::uint32_t cluster = 0;
  auto operator<=>(const SpeakerTurn&) const = default;
};

// What to do to one side of the transcript: give every segment `cluster`,
// or split the segments at `turns` (keyed by chunk position).
struct SidePlan {
  TrackSide side = TrackSide::System;
  std::optional<std::map<std::uint64_t, std::vector<SpeakerTurn>>> turns;
  std::uint32_t cluster = 0;
};

// (chunk index, start_ms, length_ms) of an embedded stretch.
using EmbeddingKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
using EmbeddingCache = std::map<EmbeddingKey, std::vector<float>>;

// Turns and overlaps per chunk index, as (start, end) seconds.
using ChunkSpans = std::map<std::uint32_t, std::vector<std::pair<double, double>>>;

struct LiveSideTurns {
  ChunkSpans turns;
  ChunkSpans overlaps;
};

// What live speaker naming found while the recording ran.
struct LiveDiarization {
  LiveSideTurns system;
  LiveSideTurns mic;
  EmbeddingCache embeddings;
  std::function<void(const std::filesystem::path&)> on_session;
  bool mic_turns_unusable = false;
};

}  // namespace tamsu::voiceprints
