// Which speech windows of one side of a call share a voice. The windows'
// embeddings are clustered with spherical k-means (the count asked for, or
// an estimate), the clusters that match an expected voice (the anchor) are
// folded into one, and unembedded windows take their nearest neighbour's
// label. Then the audio is checked: a cluster whose voice samples fall into
// two clearly different groups is split, and clusters whose pooled voices
// sound alike merge again, down to the caller's floor.
//
//   ClusterParams params{.requested_count = 3, .merge_floor = 3, .split_floor = 0.35F};
//   ClusteringResult result = cluster_speaker_windows(system_windows, params, encoder);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/voiceprints/diarization.hpp"
#include "tamsu/voiceprints/encoder.hpp"

namespace tamsu::voiceprints {

struct ClusterParams {
  // None: estimated from the windows.
  std::optional<std::uint64_t> requested_count{};
  // Merging stops at this many clusters (0 counts as 1).
  std::uint64_t merge_floor = 1;
  // A voice expected on this side (the local user's, on the far side of a
  // call); clusters matching it become one.
  std::optional<VoiceVector> anchor{};
  // The within-cosine both halves of a split must reach.
  float split_floor = 0.35F;
  // Grows by the time of the split and merge passes, for the caller's
  // timing log.
  std::chrono::nanoseconds* split_merge_time = nullptr;
  const common::Clock* clock = &common::real_clock();
};

// [from, to) of the pieces the split pass embeds from one window's voiced
// audio: none under 1 s, else about 3 s each (voice_pieces).
std::vector<std::pair<std::size_t, std::size_t>> split_pieces(std::size_t voiced_samples);

// One optional cluster id per window (none when no window has an embedding)
// and the number of speakers found. Windows naming files the set lacks
// keep their label but give no audio.
ClusteringResult cluster_speaker_windows(const TurnWindowSet& set, const ClusterParams& params,
                                         const VoiceEncoder& encoder);

}  // namespace tamsu::voiceprints
