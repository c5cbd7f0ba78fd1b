// Numeric tools for grouping voice vectors by speaker without knowing how
// many spoke: k-means on the unit sphere with fixed seeds (the same input
// always gives the same labels), centroids of a labelling, an estimate of the
// speaker count, merging clusters that match one enrolled voiceprint, and
// renumbering. None keeps state between calls.
//
//   std::uint32_t k = estimate_speaker_count(vectors);
//   std::vector<std::uint32_t> labels = spherical_kmeans(vectors, k);
//   auto merged = merge_clusters_by_voiceprint(labels, vectors, enrolled, voiceprint_threshold());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints {

// Labels or indices that do not fit what they refer to; the caller's data
// is refused rather than read out of bounds.
enum class ClusterErrorKind { LabelOutOfRange, MissingLabel, IndexOutOfRange };

struct ClusterError {
  ClusterErrorKind kind = ClusterErrorKind::IndexOutOfRange;
  std::string message;
};

// One unit vector per cluster: its members' sum (the first D components,
// D the length of the first embedding) over max(norm, 1e-12); an empty
// cluster gives zeros. Every embedding needs a label below k.
[[nodiscard]] std::expected<std::vector<VoiceVector>, ClusterError> cluster_centroids(
    std::span<const VoiceVector> embeddings, std::span<const std::uint32_t> labels,
    std::uint32_t k);

// Six restarts seeded k-means++ style from a 64-bit xorshift, at most 30
// Lloyd iterations each; the labels of the lowest inertia. k ≤ 1 gives all
// 0; k ≥ n gives 0 … n − 1.
std::vector<std::uint32_t> spherical_kmeans(std::span<const VoiceVector> embeddings,
                                            std::uint32_t k);

// At least 1: 1 below 8 embeddings, else the largest k from 3 up to
// min(m / 3, 16) before two centroids come within cosine 0.55 or a cluster
// holds fewer than 3 (2 when none passes); at most 400 embeddings are used,
// spread evenly.
std::uint32_t estimate_speaker_count(std::span<const VoiceVector> embeddings);

// A voiceprint's key and vector, for merging.
using KeyedVoiceprint = std::pair<std::uint32_t, VoiceVector>;

// Clusters whose centroids best match the same voiceprint at or above the
// threshold share one label; the result is compacted.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ClusterError> merge_clusters_by_voiceprint(
    std::span<const std::uint32_t> labels, std::span<const VoiceVector> embeddings,
    std::span<const KeyedVoiceprint> voiceprints, float threshold);

// 0, 1, 2, … in order of first appearance: [5, 5, 2, 7, 2] → [0, 0, 1, 2, 1].
std::vector<std::uint32_t> compact_labels(std::span<const std::uint32_t> labels);

}  // namespace tamsu::voiceprints
