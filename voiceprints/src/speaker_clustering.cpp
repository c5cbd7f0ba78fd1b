/*
 * Groups one track's turn windows into speakers in two passes. The first works on embeddings: it
 * settles a count, runs k-means, merges clusters through voiceprints and fills in windows that had
 * no embedding. The second goes back to the audio: it splits clusters that hold two voices, then
 * merges clusters that sound alike. A label list with one entry per window carries the result
 * through both passes, and the cluster map is derived from it. Splitting therefore comes before
 * merging, and the map is collected again whenever a split has changed the labels.
 */
#include "tamsu/voiceprints/speaker_clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "tamsu/logging/log.hpp"
#include "tamsu/voiceprints/cluster_audio.hpp"
#include "tamsu/voiceprints/clustering.hpp"
#include "tamsu/voiceprints/models.hpp"
#include "tamsu/voiceprints/speaker_count.hpp"
#include "tamsu/voiceprints/turns.hpp"
#include "tamsu/voiceprints/voice_consistency.hpp"

namespace tamsu::voiceprints {
namespace {

// Key of the caller's anchor voiceprint in the voiceprint merge, set at the far end of the range
// from cluster ids that count up from 0.
constexpr std::uint32_t kAnchorKey = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kSplitSeeds = 24;
constexpr std::size_t kShortestSplitAudio = 16000;  // 1 s
constexpr std::size_t kMostPieces = 32;
constexpr std::uint32_t kCentroidBudgetMs = 30000;
// Audio is 16 samples per millisecond, so the 30000 ms budget is at most 480000 samples and
// kShortestCentroidSample is 500 ms.
constexpr std::size_t kSamplesPerMs = 16;
constexpr std::size_t kShortestCentroidSample = 8000;
constexpr std::size_t kExemplarSeeds = 8;
constexpr std::size_t kFewestExemplars = 2;
constexpr float kMergeSimilarity = 0.55F;

using ClusterMap = std::map<std::uint32_t, std::vector<ClusterWindow>>;
using Labels = std::vector<std::optional<std::uint32_t>>;

// One embedded stretch of a window. The window field is the position in the label list, not within
// the cluster, and several pieces may share it.
struct PieceEmbedding {
  std::uint64_t window = 0;
  VoiceVector vector;
};

// What the merge compares for a cluster. The centroid is averaged and the exemplars pile up as
// profiles merge, while id stays that of the profile merged into. The exemplars may be empty.
struct ClusterProfile {
  std::uint32_t id = 0;
  VoiceVector centroid;
  std::vector<VoiceVector> exemplars;
};

// Empty when no window has a label, which is different from a highest label of 0.
std::optional<std::uint32_t> highest_label(const Labels& labels) {
  std::optional<std::uint32_t> highest;
  for (const auto& label : labels) {
    if (label && (!highest || *label > *highest)) highest = label;
  }
  return highest;
}

std::optional<VoicedAudio> voiced_audio_of(const ClusterWindow& window) {
  return extract_voiced_audio(window.path, window.offset_ms, window.length_ms, window.gate);
}

// Up to 32 piece embeddings of the cluster's loudest clean windows.
std::vector<PieceEmbedding> cluster_pieces(const std::vector<ClusterWindow>& windows,
                                           const VoiceEncoder& encoder) {
  std::vector<PieceEmbedding> pieces;
  for (std::size_t seed : pick_loudest_windows(windows, kSplitSeeds)) {
    auto audio = voiced_audio_of(windows[seed]);
    if (!audio) continue;
    const std::span<const std::int16_t> samples(audio->samples);
    // A window with under a second of voice gives no pieces, so it has no say in whether the
    // cluster is split.
    for (const auto& [from, to] : split_pieces(samples.size())) {
      // The cap counts pieces across the whole cluster, so long windows use up several of the 32
      // places.
      if (pieces.size() >= kMostPieces) break;
      if (auto vector = encode_pcm(encoder, samples.subspan(from, to - from))) {
        pieces.push_back({windows[seed].window, std::move(*vector)});
      }
    }
  }
  return pieces;
}

std::vector<VoiceVector> vectors_of(const std::vector<PieceEmbedding>& pieces) {
  std::vector<VoiceVector> out;
  out.reserve(pieces.size());
  for (const PieceEmbedding& piece : pieces) out.push_back(piece.vector);
  return out;
}

// Splits every cluster that carried a second voice; the new clusters take
// ids after the highest. Returns how many were added.
std::uint32_t split_fused_clusters(const ClusterMap& clusters, std::uint32_t highest,
                                   float split_floor, const VoiceEncoder& encoder, Labels& labels) {
  // Every cluster is embedded before anything is split, because the separation below compares each
  // cluster with all the others.
  std::vector<std::pair<std::uint32_t, std::vector<PieceEmbedding>>> pieces;
  for (const auto& [id, windows] : clusters)
    pieces.emplace_back(id, cluster_pieces(windows, encoder));

  // The separation is measured once, before any split.
  bool has_separation = false;
  // Ends as the highest similarity between two clusters: pairs at 0.2 and 0.4 give 0.4. With fewer
  // than two clusters that have pieces it stays unset, and has_separation tells find_second_voice
  // so.
  float separation = 0.0F;
  for (std::size_t a = 0; a < pieces.size(); ++a) {
    for (std::size_t b = a + 1; b < pieces.size(); ++b) {
      if (pieces[a].second.empty() || pieces[b].second.empty()) continue;
      auto cross = cross_similarity(vectors_of(pieces[a].second), vectors_of(pieces[b].second));
      // A NaN taken as the first value would stick, since std::max keeps its first argument when
      // the comparison is false.
      if (!cross || std::isnan(*cross)) continue;
      separation = has_separation ? std::max(separation, *cross) : *cross;
      has_separation = true;
    }
  }

  std::uint32_t next_id = highest + 1;
  for (auto& [id, cluster_pieces] : pieces) {
    // Each round looks again at the pieces that were kept, so a cluster can lose several voices in
    // turn, each to a new id.
    while (true) {
      auto split =
          find_second_voice(vectors_of(cluster_pieces), has_separation, split_floor, separation);
      if (!split) break;
      // These are indices into the current piece list, so they must be used before the list is
      // replaced below. One moved piece is enough to move its whole window; windows that gave no
      // piece keep their label.
      for (std::uint64_t piece : split->second) {
        const std::uint64_t window = cluster_pieces[piece].window;
        if (window < labels.size()) labels[window] = next_id;
      }
      TAMSU_INFO(kDiarizeLogTarget,
                 "diarize: cluster {} carried a second voice; {} window(s) moved to cluster {}", id,
                 split->second.size(), next_id);
      ++next_id;
      std::vector<PieceEmbedding> kept;
      for (std::uint64_t piece : split->first) kept.push_back(std::move(cluster_pieces[piece]));
      cluster_pieces = std::move(kept);
    }
  }
  // With a highest id of 1 and two splits, next_id ends at 4 and the result is 4 - 2 = 2.
  return next_id - (highest + 1);
}

// One encoder run over up to 30 s of the cluster's voice, isolated windows
// first; none when under half a second of audio is found.
std::optional<VoiceVector> cluster_centroid(const std::vector<ClusterWindow>& windows,
                                            const VoiceEncoder& encoder) {
  // Both picks below get this full list, so the positions they return index windows directly,
  // whichever group they came from.
  std::vector<BudgetCandidate> candidates;
  std::vector<std::size_t> isolated;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    candidates.emplace_back(windows[i].level, windows[i].voiced_ms);
    (windows[i].isolated ? isolated : others).push_back(i);
  }
  std::vector<BudgetPick> picks =
      pick_budget_windows_among(candidates, isolated, kCentroidBudgetMs);
  std::uint64_t taken = 0;
  for (const BudgetPick& pick : picks) taken += pick.second;
  // Other windows only fill what isolated ones left: 12000 ms taken leaves 18000. The check also
  // keeps the subtraction from wrapping.
  if (taken < kCentroidBudgetMs) {
    const auto more = pick_budget_windows_among(
        candidates, others, kCentroidBudgetMs - static_cast<std::uint32_t>(taken));
    picks.insert(picks.end(), more.begin(), more.end());
  }
  // Pairs sort by position first, so the audio is joined in the order of the cluster's windows,
  // not in the order of picking.
  std::sort(picks.begin(), picks.end());
  std::vector<std::int16_t> buffer;
  for (const auto& [position, take_ms] : picks) {
    auto audio = voiced_audio_of(windows[position]);
    if (!audio) continue;
    // The extracted audio can be shorter than the time picked. A pick of 2600 ms asks for 41600
    // samples and takes fewer if that is all there is.
    const std::size_t n =
        std::min<std::size_t>(std::size_t{take_ms} * kSamplesPerMs, audio->samples.size());
    buffer.insert(buffer.end(), audio->samples.begin(),
                  audio->samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (buffer.size() < kShortestCentroidSample) return std::nullopt;
  auto vector = encode_pcm(encoder, buffer);
  if (!vector) return std::nullopt;
  return std::move(*vector);
}

std::vector<VoiceVector> cluster_exemplars(const std::vector<ClusterWindow>& windows,
                                           const VoiceEncoder& encoder) {
  std::vector<VoiceVector> exemplars;
  for (std::size_t seed : pick_loudest_windows(windows, kExemplarSeeds)) {
    auto audio = voiced_audio_of(windows[seed]);
    if (!audio) continue;
    if (auto vector = encode_pcm(encoder, audio->samples)) exemplars.push_back(std::move(*vector));
  }
  // A lone exemplar is dropped, so a profile has either none or at least two.
  if (exemplars.size() < kFewestExemplars) exemplars.clear();
  return exemplars;
}

// Merges the most similar compatible pair of profiles until no pair
// qualifies or the floor is reached; the labels follow, renumbered by first
// appearance.
void merge_alike_clusters(const ClusterMap& clusters, std::uint64_t merge_floor,
                          const VoiceEncoder& encoder, Labels& labels) {
  std::vector<ClusterProfile> profiles;
  for (const auto& [id, windows] : clusters) {
    auto centroid = cluster_centroid(windows, encoder);
    // A cluster without a centroid gets no profile. It cannot merge, does not count towards the
    // floor, and its label is only renumbered at the end.
    if (!centroid) continue;
    profiles.push_back({id, std::move(*centroid), cluster_exemplars(windows, encoder)});
  }
  // Leaves the labels exactly as they came, without renumbering.
  if (profiles.size() < 2) return;
  std::map<std::uint32_t, std::uint32_t> rename;
  for (const ClusterProfile& profile : profiles) rename[profile.id] = profile.id;
  // A floor of 0 is read as 1, as the last profile has nothing to merge with.
  const std::uint64_t floor = merge_floor == 0 ? 1 : merge_floor;
  while (profiles.size() > floor) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_s = 0.0F;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      for (std::size_t j = i + 1; j < profiles.size(); ++j) {
        const VoiceVector& a = profiles[i].centroid;
        const VoiceVector& b = profiles[j].centroid;
        if (a.empty() || a.size() != b.size()) continue;
        const float s = similarity(a, b);
        // The negated comparison also rejects a NaN similarity. On equal scores the pair found
        // first stays.
        if (!(s >= kMergeSimilarity) || (best && !(s > best_s))) continue;
        // Checked before the pair is recorded, so a very similar but incompatible pair does not
        // keep a less similar compatible one from being chosen.
        if (!exemplars_compatible(profiles[i].exemplars, profiles[j].exemplars)) continue;
        best = {i, j};
        best_s = s;
      }
    }
    if (!best) break;
    auto [i, j] = *best;
    ClusterProfile& into = profiles[i];
    const ClusterProfile& gone = profiles[j];
    const std::size_t n = std::min(into.centroid.size(), gone.centroid.size());
    into.centroid.resize(n);
    // A plain mean of the two, whatever their sizes: 0.2 and 0.6 give 0.4, and a later merge with
    // 0.8 gives 0.6. The newest partner always weighs half.
    for (std::size_t d = 0; d < n; ++d)
      into.centroid[d] = (into.centroid[d] + gone.centroid[d]) / 2.0F;
    into.exemplars.insert(into.exemplars.end(), gone.exemplars.begin(), gone.exemplars.end());
    // Both ids are copied before the erase, which ends the life of the element that gone refers
    // to.
    const std::uint32_t from = gone.id;
    const std::uint32_t to = into.id;
    profiles.erase(profiles.begin() + static_cast<std::ptrdiff_t>(j));
    // Ids that were merged earlier are redirected too, so one lookup is enough: after 2 joins 1
    // and 1 joins 0, both 1 and 2 map to 0.
    for (auto& [id, target] : rename) {
      if (target == from) target = to;
    }
  }
  std::map<std::uint32_t, std::uint32_t> order;
  for (auto& label : labels) {
    if (!label) continue;
    auto renamed = rename.find(*label);
    const std::uint32_t m = renamed == rename.end() ? *label : renamed->second;
    // The size is read before the insertion, so the first label seen becomes 0. Labels 2, 0, 2
    // turn into 0, 1, 0.
    auto [at, added] = order.emplace(m, static_cast<std::uint32_t>(order.size()));
    label = at->second;
  }
}

}  // namespace

// Returns half-open sample ranges, from inclusive and to exclusive, and none for less than a
// second of voice.
std::vector<std::pair<std::size_t, std::size_t>> split_pieces(std::size_t voiced_samples) {
  if (voiced_samples < kShortestSplitAudio) return {};
  return voice_pieces(voiced_samples);
}

ClusteringResult cluster_speaker_windows(const TurnWindowSet& set, const ClusterParams& params,
                                         const VoiceEncoder& encoder) {
  // Maps an index among the embeddings back to its window; the two lists must grow together.
  std::vector<std::size_t> positions;
  std::vector<VoiceVector> embeddings;
  for (std::size_t i = 0; i < set.windows.size(); ++i) {
    if (!set.windows[i].embedding) continue;
    positions.push_back(i);
    embeddings.push_back(*set.windows[i].embedding);
  }
  ClusteringResult result;
  // Set before the early return, so the caller gets one entry per window even when nothing can be
  // clustered.
  result.labels.assign(set.windows.size(), std::nullopt);
  if (embeddings.empty()) return result;

  const std::uint64_t hint = params.requested_count ? *params.requested_count
                                                    : estimate_count_from_long_windows(set.windows);
  // A hint is capped by the number of embeddings: 3 speakers asked for with 2 embeddings gives k =
  // 2. A hint of 0 counts as none.
  const std::uint64_t k = hint != 0 ? std::min<std::uint64_t>(hint, embeddings.size())
                                    : estimate_speaker_count(embeddings);
  std::vector<std::uint32_t> initial =
      k >= 2 ? spherical_kmeans(embeddings, static_cast<std::uint32_t>(k))
             : std::vector<std::uint32_t>(embeddings.size(), 0);
  std::vector<KeyedVoiceprint> anchors;
  if (params.anchor) anchors.emplace_back(kAnchorKey, *params.anchor);
  auto merged = merge_clusters_by_voiceprint(initial, embeddings, anchors, voiceprint_threshold());
  initial = merged ? std::move(*merged) : compact_labels(initial);

  Labels labels(set.windows.size());
  for (std::size_t i = 0; i < std::min(positions.size(), initial.size()); ++i) {
    labels[positions[i]] = initial[i];
  }
  std::vector<std::pair<double, double>> spans;
  spans.reserve(set.windows.size());
  for (const TurnWindow& window : set.windows) {
    // The sums saturate, so a time near the top of the range cannot wrap to an early one. A start
    // of 3000 ms in a chunk at 60000 ms becomes 63.0 s.
    spans.emplace_back(saturating_add(window.start_ms, window.chunk_offset_ms) / 1000.0,
                       saturating_add(window.end_ms, window.chunk_offset_ms) / 1000.0);
  }
  labels = fill_unlabelled_turns(spans, std::move(labels));

  const std::optional<std::uint32_t> highest = highest_label(labels);
  // With a single cluster the audio pass is skipped altogether, so that cluster is neither split
  // nor renumbered.
  if (highest && *highest > 0) {
    const auto started = params.clock->monotonic_now();
    ClusterMap clusters = collect_cluster_windows(set, labels);
    const std::uint32_t added =
        split_fused_clusters(clusters, *highest, params.split_floor, encoder, labels);
    if (added > 0) {
      TAMSU_INFO(kDiarizeLogTarget, "diarize {}: split {} fused cluster(s) apart",
                 track_side_name(set.side), added);
      // The map still groups windows by the labels from before the split, so merging on it would
      // miss the new clusters.
      clusters = collect_cluster_windows(set, labels);
    }
    merge_alike_clusters(clusters, params.merge_floor, encoder, labels);
    // Adds to the caller's total rather than replacing it, so one counter can cover several calls;
    // null means no timing is wanted.
    if (params.split_merge_time != nullptr)
      *params.split_merge_time += params.clock->monotonic_now() - started;
  }

  const std::optional<std::uint32_t> top = highest_label(labels);
  // Derived from the highest label, so it relies on labels counting up from 0: labels 0, 0, 1 give
  // 2.
  result.speaker_count = top ? *top + 1 : 0;
  // The requested count only guides the grouping; a different outcome is logged and not corrected.
  if (params.requested_count && *params.requested_count != result.speaker_count) {
    TAMSU_INFO(kDiarizeLogTarget, "diarize {}: asked for {} speaker(s), grouped into {}",
               track_side_name(set.side), *params.requested_count, result.speaker_count);
  }
  result.labels = std::move(labels);
  return result;
}

}  // namespace tamsu::voiceprints
