/*
 * Turns clustering results into speaker ids on transcript segments, working per side (microphone
 * or system). Cluster numbers are first shifted past the ids of a side that stays as it is, so
 * both sides can share one id space. Labelled windows are grouped into sorted turns per chunk
 * position, and a side's plan carries either such turns or one cluster for the whole side.
 * Applying the plans rewrites segments in place; renumbering afterwards closes the gaps left by
 * clusters that no segment took.
 */
#include "tamsu/voiceprints/transcript_turns.hpp"

#include <algorithm>
#include <limits>

#include "tamsu/transcript/speaker_turns.hpp"
#include "tamsu/voiceprints/speaker_ids.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr std::uint32_t kLargestId = std::numeric_limits<std::uint32_t>::max();

// One more than the highest id, or 0 for none.
std::uint32_t after(const std::set<std::uint32_t>& ids) {
  // The set is ordered, so its last element is the highest id: {0, 4} gives 5.
  return ids.empty() ? 0 : saturating_add(*ids.rbegin(), 1);
}

// The first plan for a side wins. The result points into `plans`, and null tells callers to leave
// the side alone.
const SidePlan* plan_for(std::span<const SidePlan> plans, TrackSide side) {
  for (const SidePlan& plan : plans) {
    if (plan.side == side) return &plan;
  }
  return nullptr;
}

// Both passes of renumber_side_clusters go through here, so the ids collected and the ids
// rewritten come from the same segments.
template <class Fn>
void for_planned_segments(records::SessionTranscript& transcript, std::span<const SidePlan> plans,
                          Fn&& fn) {
  for (records::ChunkTranscript& chunk : transcript.chunks) {
    for (records::TrackTranscript& track : chunk.tracks) {
      if (plan_for(plans, side_of_track(track.track)) == nullptr) continue;
      for (records::Segment& segment : track.segments) fn(segment);
    }
  }
}

std::vector<transcript::SpeakerTurn> as_transcript_turns(const std::vector<SpeakerTurn>& turns) {
  std::vector<transcript::SpeakerTurn> out;
  out.reserve(turns.size());
  for (const SpeakerTurn& turn : turns) out.push_back({turn.start_ms, turn.end_ms, turn.cluster});
  return out;
}

// Segments that no turn reached take the speaker before them on their
// side; the first ones take the first speaker found.
void fill_side_gaps(records::SessionTranscript& transcript, TrackSide side) {
  // Refs run by chunk, then track, then segment, so a speaker carries over from one chunk to the
  // next. They are plain positions, so they must be taken after splitting has changed the segment
  // lists.
  const std::vector<SegmentRef> refs = side_segment_refs(transcript.chunks, side);
  auto segment = [&](const SegmentRef& ref) -> records::Segment& {
    const auto [c, t, s] = ref;
    return transcript.chunks[c].tracks[t].segments[s];
  };
  std::optional<std::uint32_t> first;
  for (const SegmentRef& ref : refs) {
    if (segment(ref).speaker_id) {
      first = segment(ref).speaker_id;
      break;
    }
  }
  // With no speaker anywhere on the side there is nothing to carry, and its segments stay
  // unlabelled.
  if (!first) return;
  // Starting from the first speaker found covers the leading gaps too: none, 2, none becomes 2, 2,
  // 2.
  std::optional<std::uint32_t> last = first;
  for (const SegmentRef& ref : refs) {
    records::Segment& s = segment(ref);
    if (s.speaker_id) {
      last = s.speaker_id;
    } else {
      s.speaker_id = last;
    }
  }
}

}  // namespace

std::string_view track_side_name(TrackSide side) {
  return side == TrackSide::System ? "System" : "Mic";
}

TrackSide side_of_track(records::TranscriptTrack track) {
  return track == records::TranscriptTrack::System ? TrackSide::System : TrackSide::Mic;
}

std::vector<SegmentRef> side_segment_refs(std::span<const records::ChunkTranscript> chunks,
                                          TrackSide side) {
  std::vector<SegmentRef> refs;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t t = 0; t < chunks[c].tracks.size(); ++t) {
      if (side_of_track(chunks[c].tracks[t].track) != side) continue;
      for (std::size_t s = 0; s < chunks[c].tracks[t].segments.size(); ++s)
        refs.emplace_back(c, t, s);
    }
  }
  return refs;
}

// `refs` and `labels` grow in step, system windows first and then microphone windows; each ref
// holds a window's index within its own side. `kept` holds the ids of the side that is not being
// numbered, and stays empty for Both.
NumberedClusters number_side_clusters(std::span<const records::ChunkTranscript> chunks,
                                      DiarizeTrack track, const ClusteringResult& system,
                                      const ClusteringResult& mic) {
  NumberedClusters out;
  std::uint32_t system_shift = 0;
  std::uint32_t mic_shift = 0;
  auto add_sides = [&](std::uint32_t from, std::uint32_t count, records::CallSide side) {
    for (std::uint32_t k = 0; k < count; ++k) out.sides.push_back({saturating_add(from, k), side});
  };
  switch (track) {
    case DiarizeTrack::Others:
      out.kept = speaker_ids_on_side(chunks, /*mic_side=*/true);
      // Microphone ids {0, 4} give a shift of 5, so system clusters 0 and 1 become 5 and 6.
      system_shift = after(out.kept);
      add_sides(system_shift, system.speaker_count, records::CallSide::Remote);
      break;
    case DiarizeTrack::Mic:
      // The microphone of a call without a far end is still "remote" to
      // whoever reads it later; "room" belongs to the microphone of Both.
      out.kept = speaker_ids_on_side(chunks, /*mic_side=*/false);
      mic_shift = after(out.kept);
      add_sides(mic_shift, mic.speaker_count, records::CallSide::Remote);
      break;
    case DiarizeTrack::Both:
      // Neither side is kept, so system clusters start at 0 and microphone clusters follow: after
      // two system speakers, microphone cluster 0 becomes 2.
      mic_shift = system.speaker_count;
      add_sides(0, system.speaker_count, records::CallSide::Remote);
      add_sides(mic_shift, mic.speaker_count, records::CallSide::Room);
      break;
  }
  auto add_refs = [&](TrackSide side, const ClusteringResult& result, std::uint32_t shift) {
    for (std::size_t i = 0; i < result.labels.size(); ++i) {
      out.refs.push_back({side, i});
      const auto& label = result.labels[i];
      // A window without a label still gets an entry, which keeps `labels` aligned with `refs`.
      out.labels.push_back(label ? std::optional(saturating_add(*label, shift)) : std::nullopt);
    }
  };
  add_refs(TrackSide::System, system, system_shift);
  add_refs(TrackSide::Mic, mic, mic_shift);
  return out;
}

TurnMap turns_by_chunk(const TurnWindowSet& set,
                       std::span<const std::optional<std::uint32_t>> labels) {
  TurnMap turns;
  const std::size_t n = std::min(set.windows.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!labels[i]) continue;
    const TurnWindow& window = set.windows[i];
    // A window whose file index lies outside the set has no chunk to go to, so it is dropped.
    if (window.file_index >= set.files.size()) continue;
    turns[set.files[window.file_index].chunk_position].push_back(
        {window.start_ms, window.end_ms, *labels[i]});
  }
  for (auto& [position, list] : turns) std::sort(list.begin(), list.end());
  return turns;
}

void apply_side_plans(records::SessionTranscript& transcript, std::span<const SidePlan> plans) {
  for (records::ChunkTranscript& chunk : transcript.chunks) {
    for (records::TrackTranscript& track : chunk.tracks) {
      if (plan_for(plans, side_of_track(track.track)) == nullptr) continue;
      // Joining earlier splits and clearing old ids lets a repeated run start from whole segments.
      // An id left behind could also pass for a found speaker in fill_side_gaps.
      track.segments = transcript::merge_split_groups(track.segments);
      for (records::Segment& segment : track.segments) segment.speaker_id.reset();
    }
  }
  transcript::renumber_split_groups(transcript);
  // New groups start one past the highest in use on any track, planned or not, so a fresh split
  // does not reuse an existing number.
  std::uint32_t next_group = 0;
  for (const records::ChunkTranscript& chunk : transcript.chunks) {
    for (const records::TrackTranscript& track : chunk.tracks) {
      for (const records::Segment& segment : track.segments) {
        if (segment.split_group)
          next_group = std::max(next_group, saturating_add(*segment.split_group, 1));
      }
    }
  }

  for (std::size_t p = 0; p < transcript.chunks.size(); ++p) {
    for (records::TrackTranscript& track : transcript.chunks[p].tracks) {
      const SidePlan* plan = plan_for(plans, side_of_track(track.track));
      if (plan == nullptr) continue;
      if (!plan->turns) {
        for (records::Segment& segment : track.segments) segment.speaker_id = plan->cluster;
        continue;
      }
      std::vector<transcript::SpeakerTurn> turns;
      // The key is the chunk's position in the transcript, as written by turns_by_chunk. A chunk
      // without an entry goes on with an empty turn list.
      if (auto found = plan->turns->find(p); found != plan->turns->end()) {
        turns = as_transcript_turns(found->second);
      }
      std::vector<records::Segment> pieces;
      for (const records::Segment& segment : track.segments) {
        std::vector<records::Segment> split =
            transcript::split_segments_at_turns(segment, turns, next_group);
        // A group number is used up only when a segment came apart; otherwise the next segment is
        // offered the same one.
        if (split.size() >= 2) next_group = saturating_add(next_group, 1);
        pieces.insert(pieces.end(), std::make_move_iterator(split.begin()),
                      std::make_move_iterator(split.end()));
      }
      track.segments = std::move(pieces);
    }
  }
  // This waits until all chunks are labelled, because a gap at the start may take its speaker from
  // a later chunk.
  for (const SidePlan& plan : plans) fill_side_gaps(transcript, plan.side);
}

Renumbered renumber_side_clusters(records::SessionTranscript& transcript,
                                  std::span<const SidePlan> plans,
                                  std::vector<records::ClusterSide>& sides) {
  std::set<std::uint32_t> present;
  for_planned_segments(transcript, plans, [&](const records::Segment& segment) {
    if (segment.speaker_id) present.insert(*segment.speaker_id);
  });
  Renumbered out;
  // Starting at the largest value lets any listed id lower it. The lowest id counts even if its
  // cluster is absent, so renumbering stays at or above the shift chosen earlier.
  std::uint32_t base = kLargestId;
  for (const records::ClusterSide& side : sides) base = std::min(base, side.cluster_id);
  if (sides.empty()) base = 0;
  for (const records::ClusterSide& side : sides) {
    // New numbers follow the order of `sides`, and a repeated id is mapped once. With 3, 4 and 5
    // listed but only 3 and 5 present, 3 stays 3 and 5 becomes 4.
    if (present.contains(side.cluster_id) && !out.ids.contains(side.cluster_id)) {
      out.ids.emplace(side.cluster_id,
                      saturating_add(base, static_cast<std::uint32_t>(out.ids.size())));
    }
  }
  // Absent clusters must go before the rewrite below, since `at` throws for an id without a
  // mapping.
  std::erase_if(
      sides, [&](const records::ClusterSide& side) { return !out.ids.contains(side.cluster_id); });
  for (records::ClusterSide& side : sides) side.cluster_id = out.ids.at(side.cluster_id);
  for_planned_segments(transcript, plans, [&](records::Segment& segment) {
    if (!segment.speaker_id) return;
    // Each segment is looked up once by its old id, so a new number that equals another cluster's
    // old one is not mapped again.
    auto mapped = out.ids.find(*segment.speaker_id);
    if (mapped == out.ids.end()) {
      segment.speaker_id.reset();
      return;
    }
    segment.speaker_id = mapped->second;
    ++out.labelled;
  });
  return out;
}

}  // namespace tamsu::voiceprints
