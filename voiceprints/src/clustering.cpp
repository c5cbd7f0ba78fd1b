/*
 * Groups voice vectors by cosine similarity and estimates how many speakers they hold.
 * spherical_kmeans keeps the tightest of several seeded restarts; estimate_speaker_count runs it
 * with growing k until two centroids come too close or a cluster gets too small.
 * merge_clusters_by_voiceprint joins clusters that match the same voiceprint key and closes the
 * gaps in the numbering. The random seeds are fixed, so a repeated run on the same input gives the
 * same labels. Labels index the centroid arrays directly, which is why those passed in are checked
 * first.
 */
#include "tamsu/voiceprints/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tamsu/logging/log.hpp"

namespace tamsu::voiceprints {
namespace {

constexpr const char* kTarget = "voiceprints";
constexpr int kRestarts = 6;
constexpr int kLloydIterations = 30;
constexpr std::size_t kMostSampled = 400;
constexpr std::size_t kFewestForEstimate = 8;
constexpr std::uint32_t kMostCandidates = 16;
constexpr float kCentroidsTooClose = 0.55F;
constexpr std::size_t kSmallestCluster = 3;

class XorShift {
 public:
  // The state must not be 0, since xorshift would then stay at 0; the added constant keeps it
  // nonzero for the restart numbers used here.
  explicit XorShift(std::uint64_t restart) : x_(restart * 0x1234567ULL + 0x9E3779B9ULL) {}
  float draw() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    // The top 31 bits scaled to 0..1. Rounding to float can give exactly 1.0 for the largest
    // values, so callers must allow for it.
    return static_cast<float>(x_ >> 33) * 0x1p-31F;
  }

 private:
  std::uint64_t x_;
};

std::size_t dimension_of(std::span<const VoiceVector> embeddings) {
  return embeddings.empty() ? 0 : embeddings.front().size();
}

// Adds only the dimensions both have, so a vector of another length cannot write past the sum.
void add_into(VoiceVector& sum, const VoiceVector& member) {
  const std::size_t n = std::min(sum.size(), member.size());
  for (std::size_t i = 0; i < n; ++i) sum[i] += member[i];
}

float norm_of(const VoiceVector& v) {
  float squares = 0.0F;
  for (float x : v) squares += x * x;
  return std::sqrt(squares);
}

// Labels known to be below k and one per embedding.
std::vector<VoiceVector> centroids_of(std::span<const VoiceVector> embeddings,
                                      std::span<const std::uint32_t> labels, std::uint32_t k) {
  std::vector<VoiceVector> sums(k, VoiceVector(dimension_of(embeddings), 0.0F));
  for (std::size_t j = 0; j < embeddings.size(); ++j) add_into(sums[labels[j]], embeddings[j]);
  for (VoiceVector& sum : sums) {
    // The lower bound avoids dividing by zero: a cluster without members keeps a zero centroid,
    // whose similarity to a finite vector is 0.
    const float norm = std::max(norm_of(sum), 1e-12F);
    for (float& x : sum) x /= norm;
  }
  return sums;
}

// Only the labels that belong to an embedding are checked; surplus labels are accepted.
std::optional<ClusterError> check_labels(std::size_t embeddings,
                                         std::span<const std::uint32_t> labels, std::uint32_t k) {
  if (labels.size() < embeddings) {
    return ClusterError{ClusterErrorKind::MissingLabel,
                        fmt::format("{} label(s) for {} embedding(s)", labels.size(), embeddings)};
  }
  for (std::size_t j = 0; j < embeddings; ++j) {
    if (labels[j] >= k) {
      return ClusterError{ClusterErrorKind::LabelOutOfRange,
                          fmt::format("label {} of embedding {} is not below {}", labels[j], j, k)};
    }
  }
  return std::nullopt;
}

struct Restart {
  std::vector<std::uint32_t> labels;
  float inertia = 0.0F;
};

// One k-means run: spread-out seeding, at most 30 rounds of assigning and averaging, then a score.
// Needs 2 <= k < n, which spherical_kmeans ensures.
Restart kmeans_restart(std::span<const VoiceVector> embeddings, std::uint32_t k, int restart) {
  const std::size_t n = embeddings.size();
  const std::size_t dims = dimension_of(embeddings);
  XorShift random(static_cast<std::uint64_t>(restart));

  std::vector<VoiceVector> centres;
  const float first = std::floor(random.draw() * static_cast<float>(n));
  // The modulo turns index n, reached when draw gives 1.0, into 0.
  centres.push_back(embeddings[static_cast<std::size_t>(first) % n]);
  std::vector<float> weights(n);
  while (centres.size() < k) {
    float total = 0.0F;
    for (std::size_t j = 0; j < n; ++j) {
      if (embeddings[j].empty()) {
        weights[j] = 1.0F;
      } else {
        float nearest = std::numeric_limits<float>::infinity();
        for (const VoiceVector& c : centres)
          nearest = std::min(nearest, 1.0F - similarity(embeddings[j], c));
        // The squared cosine distance to the nearest centre makes far vectors likelier seeds,
        // while a copy of a chosen centre weighs about 0.
        weights[j] = nearest * nearest;
      }
      total += weights[j];
    }
    // Picks an index in proportion to its weight. With weights 0, 0.25, 0.75 and a draw of 0.5, t
    // goes 0.5, 0.25, -0.5 and index 2 is chosen.
    float t = random.draw() * total;
    // Stands when rounding leaves t slightly above 0 after the last weight.
    std::size_t chosen = n - 1;
    for (std::size_t j = 0; j < n; ++j) {
      t -= weights[j];
      if (t <= 0.0F) {
        chosen = j;
        break;
      }
    }
    centres.push_back(embeddings[chosen]);
  }

  std::vector<std::uint32_t> labels(n, 0);
  for (int iteration = 0; iteration < kLloydIterations; ++iteration) {
    bool changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      std::optional<std::uint32_t> best;
      float best_similarity = 0.0F;
      for (std::uint32_t c = 0; c < k; ++c) {
        const float s = similarity(embeddings[j], centres[c]);
        // A NaN taken as the first best would never be replaced, because comparisons with it are
        // false. A vector with nothing but NaN similarities gets label 0.
        if (std::isnan(s)) continue;
        // The strict comparison gives ties to the lower cluster number.
        if (!best || s > best_similarity) {
          best = c;
          best_similarity = s;
        }
      }
      const std::uint32_t label = best.value_or(0);
      if (label != labels[j]) changed = true;
      labels[j] = label;
    }
    std::vector<VoiceVector> sums(k, VoiceVector(dims, 0.0F));
    for (std::size_t j = 0; j < n; ++j) add_into(sums[labels[j]], embeddings[j]);
    for (std::uint32_t c = 0; c < k; ++c) {
      const float norm = norm_of(sums[c]);
      if (norm <= 1e-9F) continue;  // an emptied cluster keeps its centre
      for (float& x : sums[c]) x /= norm;
      centres[c] = std::move(sums[c]);
    }
    // Unchanged labels would give the same centres again, so further rounds add nothing.
    if (!changed) break;
  }

  // Scored against centroids recomputed from the final labels, so restarts are compared on the
  // grouping they return. Lower inertia means tighter clusters.
  const std::vector<VoiceVector> centroids = centroids_of(embeddings, labels, k);
  float inertia = 0.0F;
  for (std::size_t j = 0; j < n; ++j)
    inertia += 1.0F - similarity(embeddings[j], centroids[labels[j]]);
  return {std::move(labels), inertia};
}

}  // namespace

std::expected<std::vector<VoiceVector>, ClusterError> cluster_centroids(
    std::span<const VoiceVector> embeddings, std::span<const std::uint32_t> labels,
    std::uint32_t k) {
  if (auto bad = check_labels(embeddings.size(), labels, k)) return std::unexpected(*bad);
  return centroids_of(embeddings, labels, k);
}

std::vector<std::uint32_t> spherical_kmeans(std::span<const VoiceVector> embeddings,
                                            std::uint32_t k) {
  const std::size_t n = embeddings.size();
  // With no more vectors than clusters each vector gets its own label, so fewer than k labels may
  // be in use. This also handles empty input.
  if (n <= k) {
    std::vector<std::uint32_t> labels(n);
    for (std::size_t j = 0; j < n; ++j) labels[j] = static_cast<std::uint32_t>(j);
    return labels;
  }
  if (k < 2) return std::vector<std::uint32_t>(n, 0);
  std::optional<Restart> best;
  for (int restart = 0; restart < kRestarts; ++restart) {
    Restart run = kmeans_restart(embeddings, k, restart);
    // Strictly less, so the earliest restart wins a tie.
    if (!best || run.inertia < best->inertia) best = std::move(run);
  }
  return std::move(best->labels);
}

// Returns 1 below 8 vectors and otherwise 2 to 16; the answer 2 is the starting value and is not
// itself tested.
std::uint32_t estimate_speaker_count(std::span<const VoiceVector> embeddings) {
  const std::size_t n = embeddings.size();
  if (n < kFewestForEstimate) return 1;
  std::vector<VoiceVector> sampled;
  std::span<const VoiceVector> used = embeddings;
  if (n > kMostSampled) {
    // Spreads the 400 samples over the whole list: 1000 vectors give a step of 2.5 and indices 0,
    // 2, 5, 7 up to 997. This bounds the cost of the repeated clustering.
    const double step = static_cast<double>(n) / static_cast<double>(kMostSampled);
    sampled.reserve(kMostSampled);
    for (std::size_t j = 0; j < kMostSampled; ++j) {
      sampled.push_back(
          embeddings[static_cast<std::size_t>(std::floor(static_cast<double>(j) * step))]);
    }
    used = sampled;
  }
  const std::size_t m = used.size();
  std::uint32_t best = 2;
  // More than m / 3 clusters could not all have 3 members. With 8 vectors the limit is 2 and the
  // loop does not run.
  const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(m / 3, kMostCandidates));
  std::vector<std::string> details;
  for (std::uint32_t k = 3; k <= last; ++k) {
    const std::vector<std::uint32_t> labels = spherical_kmeans(used, k);
    const std::vector<VoiceVector> centroids = centroids_of(used, labels, k);
    std::optional<float> closest;
    for (std::uint32_t a = 0; a < k; ++a) {
      for (std::uint32_t b = a + 1; b < k; ++b) {
        const float s = similarity(centroids[a], centroids[b]);
        if (std::isnan(s)) continue;
        if (!closest || s > *closest) closest = s;
      }
    }
    std::vector<std::size_t> sizes(k, 0);
    for (std::uint32_t label : labels) ++sizes[label];
    const std::size_t smallest = *std::min_element(sizes.begin(), sizes.end());
    const float shown_closest = closest.value_or(std::numeric_limits<float>::quiet_NaN());
    details.push_back(fmt::format("k{}: closest {:.2f}, smallest {}", k, shown_closest, smallest));
    // The first k that fails ends the search, so best is the last k that passed. If k = 4 yields
    // two centroids at cosine 0.60, the answer is 3.
    if ((closest && *closest >= kCentroidsTooClose) || smallest < kSmallestCluster) break;
    best = k;
  }
  TAMSU_INFO(kTarget, "speaker count estimate over {} embedding(s): {} ({})", m, best,
             fmt::join(details, "; "));
  return best;
}

// Each cluster is matched by its centroid, and clusters with the same key take the number of the
// first of them. If 0 and 1 of three clusters share a key, labels 0, 1, 2 become 0, 0, 2 and then
// 0, 0, 1.
std::expected<std::vector<std::uint32_t>, ClusterError> merge_clusters_by_voiceprint(
    std::span<const std::uint32_t> labels, std::span<const VoiceVector> embeddings,
    std::span<const KeyedVoiceprint> voiceprints, float threshold) {
  if (labels.empty()) return std::vector<std::uint32_t>{};
  if (voiceprints.empty()) return compact_labels(labels);
  // Taken from the highest label present, so remap covers every label, including those beyond the
  // embeddings.
  const std::uint32_t k = *std::max_element(labels.begin(), labels.end()) + 1;
  auto centroids = cluster_centroids(embeddings, labels, k);
  if (!centroids) return std::unexpected(centroids.error());

  std::vector<std::uint32_t> remap(k);
  std::map<std::uint32_t, std::uint32_t> first_with_key;
  for (std::uint32_t c = 0; c < k; ++c) {
    remap[c] = c;
    float best = threshold;
    std::optional<std::uint32_t> matched;
    for (const KeyedVoiceprint& voiceprint : voiceprints) {
      const float s = similarity((*centroids)[c], voiceprint.second);
      // Starting from the threshold makes it inclusive, and on equal similarity the later
      // voiceprint wins.
      if (s >= best) {
        matched = voiceprint.first;
        best = s;
      }
    }
    // A cluster without a match keeps its own number, so unknown voices are not joined to each
    // other.
    if (!matched) continue;
    if (auto earlier = first_with_key.find(*matched); earlier != first_with_key.end()) {
      remap[c] = earlier->second;
    } else {
      first_with_key.emplace(*matched, c);
    }
  }
  std::vector<std::uint32_t> mapped;
  mapped.reserve(labels.size());
  for (std::uint32_t label : labels) mapped.push_back(remap[label]);
  return compact_labels(mapped);
}

// Numbers labels by first appearance: 5, 2, 5, 9 become 0, 1, 0, 2.
std::vector<std::uint32_t> compact_labels(std::span<const std::uint32_t> labels) {
  std::map<std::uint32_t, std::uint32_t> renumbered;
  std::vector<std::uint32_t> out;
  out.reserve(labels.size());
  for (std::uint32_t label : labels) {
    // The size is read before the insertion, so it is the next free number; for a known label
    // emplace changes nothing and returns the existing entry.
    auto [at, added] = renumbered.emplace(label, static_cast<std::uint32_t>(renumbered.size()));
    out.push_back(at->second);
  }
  return out;
}

}  // namespace tamsu::voiceprints
