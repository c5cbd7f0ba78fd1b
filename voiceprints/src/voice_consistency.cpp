/*
 * Decides whether a group of voice vectors sounds like one speaker. Mean pairwise similarities
 * measure how tight a group is and how far two groups lie apart, and find_second_voice builds on
 * them to look for a convincing split in two. reads_as_one_voice combines that search with a floor
 * on the group's own similarity, and next_mixed_cluster applies it to the listed clusters, one
 * result per call. Similarities are plain dot products, so the limits work as cosines only if the
 * vectors have unit length.
 */
#include "tamsu/voiceprints/voice_consistency.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr const char* kTarget = "voiceprints";
constexpr std::size_t kFewestForSplit = 4;
constexpr int kTwoMeansIterations = 10;
constexpr std::size_t kFewestPerGroup = 2;
constexpr float kSeparationSlack = 0.05F;
constexpr float kDirectionLimit = 0.55F;
constexpr float kUnscaledNorm = 1e-9F;
constexpr float kMergeSlack = 0.15F;

// Does not check the indices, so they must come from the same vectors, as those of a split do;
// gather_embeddings is the checked counterpart.
std::vector<VoiceVector> members(std::span<const VoiceVector> vectors,
                                 const std::vector<std::uint64_t>& indices) {
  std::vector<VoiceVector> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) out.push_back(vectors[i]);
  return out;
}

}  // namespace

// Averages each unordered pair once, 6 pairs for 4 vectors. Fewer than two vectors have no pair
// and give no value, which callers must tell apart from a low similarity.
std::optional<float> inner_similarity(std::span<const VoiceVector> vectors) {
  float sum = 0.0F;
  std::uint64_t pairs = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      sum += similarity(vectors[i], vectors[j]);
      ++pairs;
    }
  }
  if (pairs == 0) return std::nullopt;
  return sum / static_cast<float>(pairs);
}

std::optional<float> cross_similarity(std::span<const VoiceVector> a,
                                      std::span<const VoiceVector> b) {
  float sum = 0.0F;
  std::uint64_t pairs = 0;
  for (const VoiceVector& x : a) {
    for (const VoiceVector& y : b) {
      sum += similarity(x, y);
      ++pairs;
    }
  }
  if (pairs == 0) return std::nullopt;
  return sum / static_cast<float>(pairs);
}

// The sum is scaled straight to unit length, so dividing by the count is not needed. An empty
// group gives no value, and a sum that nearly cancels out stays unscaled, since dividing by a tiny
// norm would blow up rounding noise.
std::optional<VoiceVector> normalized_group_mean(std::span<const VoiceVector> vectors,
                                                 std::span<const int> assignment, int group) {
  const std::size_t n = std::min(vectors.size(), assignment.size());
  std::optional<VoiceVector> sum;
  for (std::size_t i = 0; i < n; ++i) {
    if (assignment[i] != group) continue;
    if (!sum) {
      sum = vectors[i];
      continue;
    }
    const std::size_t m = std::min(sum->size(), vectors[i].size());
    for (std::size_t d = 0; d < m; ++d) (*sum)[d] += vectors[i][d];
  }
  if (!sum) return std::nullopt;
  float squares = 0.0F;
  for (float x : *sum) squares += x * x;
  const float norm = std::sqrt(squares);
  if (norm > kUnscaledNorm) {
    for (float& x : *sum) x /= norm;
  }
  return sum;
}

// One bad index fails the whole call, and no partial list is returned.
std::expected<std::vector<VoiceVector>, ClusterError> gather_embeddings(
    std::span<const VoiceVector> vectors, std::span<const std::uint64_t> indices) {
  std::vector<VoiceVector> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i >= vectors.size()) {
      return std::unexpected(
          ClusterError{ClusterErrorKind::IndexOutOfRange,
                       fmt::format("window {} of {} window(s) does not exist", i, vectors.size())});
    }
    out.push_back(vectors[i]);
  }
  return out;
}

std::optional<VoiceSplit> find_second_voice(std::span<const VoiceVector> vectors,
                                            bool has_separation, float floor, float separation) {
  const std::size_t n = vectors.size();
  // Two groups of two need four vectors; this also makes the access to vectors[0] and vectors[1]
  // below valid.
  if (n < kFewestForSplit) return std::nullopt;
  std::size_t seed_a = 0;
  std::size_t seed_b = 1;
  // The least similar pair seeds the two groups, which makes the result repeatable without random
  // starts.
  float lowest = similarity(vectors[0], vectors[1]);
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t o = t + 1; o < n; ++o) {
      const float s = similarity(vectors[t], vectors[o]);
      if (s < lowest) {
        lowest = s;
        seed_a = t;
        seed_b = o;
      }
    }
  }
  VoiceVector c0 = vectors[seed_a];
  VoiceVector c1 = vectors[seed_b];
  // Starts empty, so the first pass can never look converged and the centres are updated at least
  // once.
  std::vector<int> assignment;
  for (int iteration = 1; iteration <= kTwoMeansIterations; ++iteration) {
    std::vector<int> next(n);
    for (std::size_t j = 0; j < n; ++j) {
      // A tie goes to the first group.
      next[j] = similarity(vectors[j], c0) < similarity(vectors[j], c1) ? 1 : 0;
    }
    if (next == assignment) break;
    assignment = std::move(next);
    auto mean0 = normalized_group_mean(vectors, assignment, 0);
    auto mean1 = normalized_group_mean(vectors, assignment, 1);
    if (!mean0 || !mean1) return std::nullopt;
    c0 = std::move(*mean0);
    c1 = std::move(*mean1);
  }

  VoiceSplit split;
  for (std::size_t j = 0; j < n; ++j)
    (assignment[j] == 0 ? split.first : split.second).push_back(j);
  // A single outlier is not taken for a second voice.
  if (split.first.size() < kFewestPerGroup || split.second.size() < kFewestPerGroup) {
    return std::nullopt;
  }
  const std::vector<VoiceVector> first = members(vectors, split.first);
  const std::vector<VoiceVector> second = members(vectors, split.second);
  const auto inner_first = inner_similarity(first);
  const auto inner_second = inner_similarity(second);
  // A NaN mean fails the comparison and so refuses the split.
  if (!(inner_first.value_or(0.0F) >= floor) || !(inner_second.value_or(0.0F) >= floor)) {
    return std::nullopt;
  }
  if (has_separation) {
    const auto cross = cross_similarity(first, second);
    if (!(cross.value_or(0.0F) <= separation + kSeparationSlack)) return std::nullopt;
  }
  // Two tight groups can still point the same way; from a cosine of 0.55 between their mean
  // directions they count as one voice.
  const auto direction0 = normalized_group_mean(vectors, assignment, 0);
  const auto direction1 = normalized_group_mean(vectors, assignment, 1);
  if (direction0 && direction1 && !direction0->empty() &&
      direction0->size() == direction1->size() &&
      similarity(*direction0, *direction1) >= kDirectionLimit) {
    return std::nullopt;
  }
  return split;
}

bool reads_as_one_voice(std::span<const VoiceVector> vectors, bool has_separation, float floor,
                        float separation) {
  if (find_second_voice(vectors, has_separation, floor, separation)) return false;
  const auto inner = inner_similarity(vectors);
  // A single vector has no pairs and passes; a NaN mean fails the comparison and reads as mixed.
  return !inner || *inner >= floor;
}

bool exemplars_compatible(std::span<const VoiceVector> x, std::span<const VoiceVector> y) {
  const auto inner_x = inner_similarity(x);
  const auto inner_y = inner_similarity(y);
  const auto cross = cross_similarity(x, y);
  if (!inner_x || !inner_y || !cross) return true;
  // The groups may be less similar to each other than within themselves, by up to 0.15: with inner
  // values 0.8 and 0.6 the cross similarity must reach 0.55.
  return *cross >= (*inner_x + *inner_y) * 0.5F - kMergeSlack;
}

std::optional<std::uint32_t> next_mixed_cluster(MixedClusterScan& scan) {
  while (scan.position < scan.clusters.size()) {
    // The position moves on before the cluster is judged, so the next call resumes behind the one
    // returned and the scan always ends.
    const auto& [id, vectors] = scan.clusters[scan.position++];
    if (std::find(scan.to_test.begin(), scan.to_test.end(), id) == scan.to_test.end()) continue;
    if (reads_as_one_voice(vectors, scan.has_separation, scan.floor, scan.separation)) continue;
    // Searched again only for the log line: None there means the cluster failed on its inner
    // similarity, not on a split.
    const auto split = find_second_voice(vectors, scan.has_separation, scan.floor, scan.separation);
    if (log::enabled(log::Level::Info, kTarget)) {
      const auto inner = inner_similarity(vectors);
      const std::string within = inner ? fmt::format("{:.3f}", *inner) : "n/a";
      const std::string apart =
          scan.has_separation ? fmt::format("{:.3f}", scan.separation) : "n/a";
      const std::string shown_split =
          split ? fmt::format("Some(({}, {}))", split->first.size(), split->second.size()) : "None";
      TAMSU_INFO(kTarget,
                 "diarize: cluster {} reads mixed — {} window(s), within cosine {}, floor {:.2f}, "
                 "separation {}, split {}",
                 id, vectors.size(), within, scan.floor, apart, shown_split);
    }
    return id;
  }
  return std::nullopt;
}

}  // namespace tamsu::voiceprints
