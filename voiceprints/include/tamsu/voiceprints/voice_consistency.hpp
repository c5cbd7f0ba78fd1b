// Questions about sets of voice vectors: does a cluster read as one voice or
// as two that clustering fused, may two clusters merge, which clusters of a
// session read mixed. The answers never fail; degenerate input (unequal
// lengths, too few vectors) only makes similarities 0 or finds no split.
//
//   if (auto split = find_second_voice(vectors, false, 0.6F, 0.0F)) use(split->first,
//   split->second); bool merge = exemplars_compatible(cluster_a, cluster_b);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tamsu/voiceprints/clustering.hpp"
#include "tamsu/voiceprints/vectors.hpp"

namespace tamsu::voiceprints {

// Indices into the tested list, ascending.
struct VoiceSplit {
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> second;
  bool operator==(const VoiceSplit&) const = default;
};

// Mean similarity over the pairs i < j; none with fewer than two vectors.
std::optional<float> inner_similarity(std::span<const VoiceVector> vectors);
// Mean similarity over all pairs (a, b); none when either set is empty.
std::optional<float> cross_similarity(std::span<const VoiceVector> a,
                                      std::span<const VoiceVector> b);

// Two-means seeded by the least similar pair; a split only when both groups
// hold at least 2 vectors, each reaches `floor` inside, (with
// `has_separation`) their cross similarity is at most separation + 0.05, and
// their mean directions are under cosine 0.55. Fewer than 4 vectors never
// split.
std::optional<VoiceSplit> find_second_voice(std::span<const VoiceVector> vectors,
                                            bool has_separation, float floor, float separation);

// The unit-length sum of the vectors whose assignment is `group` (left
// unscaled when its norm is not above 1e-9); none without members.
std::optional<VoiceVector> normalized_group_mean(std::span<const VoiceVector> vectors,
                                                 std::span<const int> assignment, int group);

// Copies of the vectors at the indices, in index order; an index past the end
// is refused.
[[nodiscard]] std::expected<std::vector<VoiceVector>, ClusterError> gather_embeddings(
    std::span<const VoiceVector> vectors, std::span<const std::uint64_t> indices);

bool reads_as_one_voice(std::span<const VoiceVector> vectors, bool has_separation, float floor,
                        float separation);

// cross(X, Y) ≥ (inner(X) + inner(Y)) / 2 − 0.15, or true when either set has
// no pairs.
bool exemplars_compatible(std::span<const VoiceVector> x, std::span<const VoiceVector> y);

// Walks a session's clusters and yields those that read mixed, logging why.
struct MixedClusterScan {
  std::vector<std::pair<std::uint32_t, std::vector<VoiceVector>>> clusters;
  std::vector<std::uint32_t> to_test;
  float floor = 0.0F;
  bool has_separation = false;
  float separation = 0.0F;
  std::size_t position = 0;
};

// The next listed cluster that does not read as one voice; none when the
// clusters are exhausted.
std::optional<std::uint32_t> next_mixed_cluster(MixedClusterScan& scan);

}  // namespace tamsu::voiceprints
