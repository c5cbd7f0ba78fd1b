/*
 * Exercises the clustering helpers on made-up voice vectors whose right grouping is known
 * beforehand. The voices() helper builds most inputs in a fixed order, so expected labels can be
 * written out by hand. The tests go from grouping and speaker counting to merging clusters against
 * enrolled voiceprints, renumbering labels and building centroids. Bad labels and indices must
 * come back as typed errors rather than be read past the end.
 */
#include "tamsu/voiceprints/clustering.hpp"

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/voiceprints/voice_consistency.hpp"
#include "test_vectors.hpp"

namespace tamsu::voiceprints {
namespace {

using testing::voice_vector;
using Labels = std::vector<std::uint32_t>;

// The outer loop runs over members, so vector j belongs to voice j % count: voices(3, 5) gives 15
// vectors, and 0, 3, 6, 9 and 12 share voice 0.
std::vector<VoiceVector> voices(std::size_t count, std::uint32_t members) {
  std::vector<VoiceVector> out;
  for (std::uint32_t m = 0; m < members; ++m) {
    for (std::size_t v = 0; v < count; ++v) out.push_back(voice_vector(v, m));
  }
  return out;
}

TEST(SphericalKmeans, FixedSeedsGiveTheSameLabelsAndGroupTheVoices) {
  const auto vectors = voices(3, 5);
  const Labels first = spherical_kmeans(vectors, 3);
  EXPECT_EQ(spherical_kmeans(vectors, 3), first);
  // Members of one voice share a label; the three voices differ.
  for (std::size_t j = 3; j < vectors.size(); ++j) EXPECT_EQ(first[j], first[j % 3]);
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  EXPECT_NE(first[0], first[2]);
}

TEST(SphericalKmeans, SmallCasesNeedNoSearch) {
  const auto three = voices(3, 1);
  EXPECT_EQ(spherical_kmeans(three, 1), (Labels{0, 0, 0}));
  // Asking for 0 clusters is treated as asking for one.
  EXPECT_EQ(spherical_kmeans(three, 0), (Labels{0, 0, 0}));
  EXPECT_EQ(spherical_kmeans(three, 3), (Labels{0, 1, 2}));
  // With at least as many clusters as vectors, each vector keeps its own index as label, so no
  // label reaches 3.
  EXPECT_EQ(spherical_kmeans(three, 5), (Labels{0, 1, 2}));
  EXPECT_EQ(spherical_kmeans({}, 2), Labels{});
}

TEST(EstimateSpeakerCount, FewEmbeddingsAndSeparateVoices) {
  // Seven different voices still count as one speaker: the input is too small to split.
  EXPECT_EQ(estimate_speaker_count(voices(7, 1)), 1U);
  EXPECT_EQ(estimate_speaker_count(voices(8, 1)), 2U);  // no candidate is tried
  // Must exist before the two calls below, since it counts the log lines they write.
  log::Capture capture;
  EXPECT_EQ(estimate_speaker_count(voices(3, 6)), 3U);
  EXPECT_EQ(capture.count_containing("speaker count estimate over 18 embedding(s): 3 (k3: closest"),
            1);
  // 1000 embeddings are sampled down to 400.
  const auto many = voices(2, 500);
  EXPECT_EQ(estimate_speaker_count(many), 2U);
  EXPECT_EQ(capture.count_containing("speaker count estimate over 400 embedding(s): 2 (k3: "), 1);
}

TEST(MergeClustersByVoiceprint, ClustersOfOneEnrolledVoiceShareALabel) {
  std::vector<VoiceVector> vectors = {voice_vector(0, 0), voice_vector(0, 1), voice_vector(1, 0),
                                      voice_vector(1, 1), voice_vector(2, 0)};
  // The labels have gaps and are out of order, so the expected results also check the renumbering.
  const Labels labels = {4, 4, 1, 1, 2};
  VoiceVector between(kVoiceDimensions, 0.0F);
  between[0] = between[1] = 1.0F;
  l2_normalize(between);
  const std::vector<KeyedVoiceprint> enrolled = {{77, between}};
  struct Case {
    float threshold;
    Labels expected;
  };
  // Both clusters sit near cosine 0.70 to the voiceprint.
  const std::vector<Case> cases = {{0.6F, {0, 0, 0, 0, 1}}, {0.75F, {0, 0, 1, 1, 2}}};
  // At 0.6 both clusters 4 and 1 match voiceprint 77 and become 0, which leaves cluster 2 as 1. At
  // 0.75 neither matches, so three clusters remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto merged = merge_clusters_by_voiceprint(labels, vectors, enrolled, c.threshold);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, c.expected);
  }
  // With nobody enrolled nothing merges, yet 2, 2, 0 is still renumbered to 0, 0, 1.
  EXPECT_EQ(merge_clusters_by_voiceprint(Labels{2, 2, 0}, voices(3, 1), {}, 0.6F).value(),
            (Labels{0, 0, 1}));
  EXPECT_EQ(merge_clusters_by_voiceprint(Labels{}, {}, enrolled, 0.6F).value(), Labels{});
}

TEST(CompactLabels, RenumbersInOrderOfFirstAppearance) {
  EXPECT_EQ(compact_labels(Labels{5, 5, 2, 7, 2}), (Labels{0, 0, 1, 2, 1}));
}

TEST(ClusterCentroids, UnitSumsZeroForEmptyAndRefusesBadIndices) {
  const auto vectors = voices(2, 2);
  // No vector carries label 1, so that centroid must stay all zeros instead of being dropped,
  // which would shift cluster 2.
  auto centroids = cluster_centroids(vectors, Labels{0, 2, 0, 2}, 3);
  ASSERT_TRUE(centroids);
  EXPECT_NEAR(similarity((*centroids)[0], (*centroids)[0]), 1.0F, 1e-5F);
  EXPECT_EQ((*centroids)[1], VoiceVector(kVoiceDimensions, 0.0F));

  // Three clusters allow labels 0 to 2; 3 is the first one refused.
  auto too_high = cluster_centroids(vectors, Labels{0, 3, 0, 1}, 3);
  ASSERT_FALSE(too_high);
  EXPECT_EQ(too_high.error().kind, ClusterErrorKind::LabelOutOfRange);
  auto too_few = cluster_centroids(vectors, Labels{0, 1}, 3);
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().kind, ClusterErrorKind::MissingLabel);
  const std::vector<KeyedVoiceprint> enrolled = {{1, vectors[0]}};
  auto merged = merge_clusters_by_voiceprint(Labels{0}, vectors, enrolled, 0.5F);
  ASSERT_FALSE(merged);

  // Four vectors end at index 3, so 4 is one past the end.
  const std::vector<std::uint64_t> out_of_range = {1, 4};
  auto gathered = gather_embeddings(vectors, out_of_range);
  ASSERT_FALSE(gathered);
  EXPECT_EQ(gathered.error().kind, ClusterErrorKind::IndexOutOfRange);
  // The result follows the order of the indices, not that of the vectors.
  const std::vector<std::uint64_t> in_range = {3, 0};
  EXPECT_EQ(gather_embeddings(vectors, in_range).value(),
            (std::vector<VoiceVector>{vectors[3], vectors[0]}));
}

}  // namespace
}  // namespace tamsu::voiceprints
