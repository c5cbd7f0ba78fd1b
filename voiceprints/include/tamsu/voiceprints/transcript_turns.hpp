// From labelled speech windows to a labelled transcript: the clusters of
// both sides of the call in one id space (each recorded with the side it was
// heard on), each side's windows as speaker turns per chunk, the segments
// of the planned sides split where the speaker changes (earlier splits
// joined first, so a second run gives the same pieces), and the clusters
// that really ended up in the transcript renumbered without gaps.
//
//   auto numbered = number_side_clusters(transcript.chunks, DiarizeTrack::Both, system, mic);
//   std::vector<SidePlan> plans = {{TrackSide::System, turns_by_chunk(system_set, sys_labels), 0}};
//   apply_side_plans(transcript, plans);
//   auto renumbered = renumber_side_clusters(transcript, plans, numbered.sides);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "tamsu/records/manifest.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/voiceprints/diarization.hpp"

namespace tamsu::voiceprints {

TrackSide side_of_track(records::TranscriptTrack track);

// (chunk position, track position, segment position) of every segment on
// the side, in transcript order.
using SegmentRef = std::tuple<std::size_t, std::size_t, std::size_t>;
std::vector<SegmentRef> side_segment_refs(std::span<const records::ChunkTranscript> chunks,
                                          TrackSide side);

struct WindowRef {
  TrackSide side = TrackSide::System;
  std::size_t position = 0;
  bool operator==(const WindowRef&) const = default;
};

struct NumberedClusters {
  // The system windows, then the microphone windows, with their ids in the
  // session's id space.
  std::vector<WindowRef> refs;
  std::vector<std::optional<std::uint32_t>> labels;
  std::vector<records::ClusterSide> sides;  // in creation order
  // The ids of the side the run leaves alone, whose entries survive it.
  std::set<std::uint32_t> kept;
};

// Others: the system clusters numbered after the microphone side's ids, all
// "remote". Mic: the microphone clusters numbered after the system side's
// ids, also "remote". Both: the system clusters from 0 ("remote"), then the
// microphone ones ("room"), nothing kept. Ids saturate rather than wrap.
NumberedClusters number_side_clusters(std::span<const records::ChunkTranscript> chunks,
                                      DiarizeTrack track, const ClusteringResult& system,
                                      const ClusteringResult& mic);

// Each labelled window as a turn of its file's chunk position, every list
// sorted; windows naming a file the set lacks are left out.
using TurnMap = std::map<std::uint64_t, std::vector<SpeakerTurn>>;
TurnMap turns_by_chunk(const TurnWindowSet& set,
                       std::span<const std::optional<std::uint32_t>> labels);

// Joins earlier splits and clears the speakers of the planned sides, then
// gives each planned track's segments its plan's cluster, or splits them at
// its turns (pieces of one segment share a new `split_group`); segments no
// turn reached take the speaker before them on their side (the first ones
// that after them).
void apply_side_plans(records::SessionTranscript& transcript, std::span<const SidePlan> plans);

struct Renumbered {
  std::map<std::uint32_t, std::uint32_t> ids;  // old → new
  std::uint32_t labelled = 0;                  // planned-side segments with a speaker
};

// The clusters present on the planned sides, numbered from the smallest id of
// the side list in its order; the side list keeps only those, renamed, and
// the segments follow (those of an unmapped id lose it).
Renumbered renumber_side_clusters(records::SessionTranscript& transcript,
                                  std::span<const SidePlan> plans,
                                  std::vector<records::ClusterSide>& sides);

}  // namespace tamsu::voiceprints
