/*
 * Checks the one-voice and two-voice rules on vectors whose cosines are chosen in advance, so that
 * the expected answer can be worked out by hand. with_cosines turns a table of cosines into
 * vectors and two_pairs fills that table for the commonest shape, two pairs of windows. Where only
 * one angle matters, the tests use at_angle instead. The last test runs a whole scan over several
 * clusters and also checks the log line it leaves.
 */
#include "tamsu/voiceprints/voice_consistency.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "test_vectors.hpp"

namespace tamsu::voiceprints {
namespace {

using testing::at_angle;
using Vectors = std::vector<VoiceVector>;

// Unit vectors whose pairwise cosines are the Gram matrix given (Cholesky).
Vectors with_cosines(const std::vector<std::vector<double>>& gram) {
  // The table must be symmetric with ones on its diagonal and positive definite, or the square
  // root or the division below breaks down. Its size may not exceed kVoiceDimensions, as each row
  // becomes the first n entries of a vector.
  const std::size_t n = gram.size();
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = gram[i][j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      // Row j is finished before row i needs it, so l[j][j] is already set. With an inner cosine
      // of 0.9, row 1 becomes 0.9 and sqrt(1 − 0.81) ≈ 0.436, which has length 1 and cosine 0.9
      // with row 0.
      l[i][j] = i == j ? std::sqrt(sum) : sum / l[j][j];
    }
  }
  // The dimensions past n stay zero and so change neither lengths nor cosines.
  Vectors out(n, VoiceVector(kVoiceDimensions, 0.0F));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) out[i][k] = static_cast<float>(l[i][k]);
  }
  return out;
}

// Two pairs: cosine `inner_x` and `inner_y` inside, `cross` between every
// member of one and the other.
Vectors two_pairs(double inner_x, double inner_y, double cross) {
  // Indices 0 and 1 are the first pair, 2 and 3 the second; the expected splits and the slices
  // taken below rely on this order.
  return with_cosines({{1, inner_x, cross, cross},
                       {inner_x, 1, cross, cross},
                       {cross, cross, 1, inner_y},
                       {cross, cross, inner_y, 1}});
}

TEST(FindSecondVoice, SplitsTwoTightPairsUnlessAGateRefuses) {
  const VoiceSplit pairs{{0, 1}, {2, 3}};
  struct Case {
    const char* name;
    Vectors vectors;
    bool has_separation;
    // A floor of −1 lets any inner cosine pass, so those cases are decided by group sizes alone.
    float floor, separation;
    std::optional<VoiceSplit> split;
  };
  // The first two cases differ only in has_separation: the separation of 0 counts in the second
  // and is ignored in the first. In the 0.56 and 0.54 cases both members of a pair are identical,
  // so the inner cosine is 1 and only the angle between the two directions can refuse the split.
  const std::vector<Case> cases = {
      {"two tight pairs far apart", two_pairs(0.9, 0.9, 0.1), false, 0.6F, 0.0F, pairs},
      {"cross 0.1 exceeds separation 0 + 0.05", two_pairs(0.9, 0.9, 0.1), true, 0.6F, 0.0F,
       std::nullopt},
      {"cross 0.1 within separation 0.1 + 0.05", two_pairs(0.9, 0.9, 0.1), true, 0.6F, 0.1F, pairs},
      {"a pair under the floor", two_pairs(0.9, 0.5, 0.1), false, 0.6F, 0.0F, std::nullopt},
      {"directions at cosine 0.56",
       {at_angle(0), at_angle(0), at_angle(std::acos(0.56F)), at_angle(std::acos(0.56F))},
       false,
       0.6F,
       0.0F,
       std::nullopt},
      {"directions at cosine 0.54",
       {at_angle(0), at_angle(0), at_angle(std::acos(0.54F)), at_angle(std::acos(0.54F))},
       false,
       0.6F,
       0.0F,
       pairs},
      {"three vectors never split",
       {at_angle(0), at_angle(1.5F), at_angle(3.0F)},
       false,
       -1.0F,
       0.0F,
       std::nullopt},
      {"one left in a group",
       {at_angle(0), at_angle(0.01F), at_angle(0.02F), at_angle(3.0F)},
       false,
       -1.0F,
       0.0F,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_second_voice(c.vectors, c.has_separation, c.floor, c.separation), c.split);
  }
}

TEST(ReadsAsOneVoice, NoSplitAndInnerSimilarityAtTheFloor) {
  // A single vector has no pair to measure, so the floor of 0.5 can't fail it.
  EXPECT_TRUE(reads_as_one_voice(Vectors{at_angle(0)}, false, 0.5F, 0.0F));
  EXPECT_FALSE(
      reads_as_one_voice(Vectors{at_angle(0), at_angle(std::acos(0.3F))}, false, 0.5F, 0.0F));
  EXPECT_TRUE(
      reads_as_one_voice(Vectors{at_angle(0), at_angle(std::acos(0.6F))}, false, 0.5F, 0.0F));
  // These vectors fail on both counts: they split into two pairs, and their mean pairwise cosine
  // of about 0.367 is under the floor of 0.6.
  EXPECT_FALSE(reads_as_one_voice(two_pairs(0.9, 0.9, 0.1), false, 0.6F, 0.0F));
}

TEST(ExemplarsCompatible, CrossMustReachTheMeanInnerLessSlack) {
  struct Case {
    double cross;
    bool compatible;
  };
  // inner 0.8 and 0.7: the limit is 0.75 − 0.15 = 0.6.
  for (const Case c : {Case{0.65, true}, Case{0.55, false}}) {
    SCOPED_TRACE(c.cross);
    // All four vectors come from one table, because the cosines across the two sides hold only
    // between vectors built together.
    const Vectors all = two_pairs(0.8, 0.7, c.cross);
    const Vectors x = {all[0], all[1]};
    const Vectors y = {all[2], all[3]};
    EXPECT_EQ(exemplars_compatible(x, y), c.compatible);
  }
  // One side has a single member and thus no inner cosine to set a limit from, so the answer is
  // yes although two of the vectors point almost opposite ways.
  EXPECT_TRUE(exemplars_compatible(Vectors{at_angle(0)}, Vectors{at_angle(0), at_angle(3.0F)}));
  EXPECT_TRUE(exemplars_compatible(Vectors{}, Vectors{}));
}

TEST(NormalizedGroupMean, UnitSumOfMembersOrNone) {
  const Vectors vectors = {at_angle(0), at_angle(1.0F), at_angle(0.5F)};
  const std::vector<int> assignment = {0, 0, 1};
  const auto mean = normalized_group_mean(vectors, assignment, 0);
  ASSERT_TRUE(mean);
  // The members at 0 and 1 radian have equal length, so their sum points to 0.5 radian.
  EXPECT_NEAR(similarity(*mean, at_angle(0.5F)), 1.0F, 1e-6F);
  // No vector is assigned to group 2, which gives no result rather than a zero vector.
  EXPECT_FALSE(normalized_group_mean(vectors, assignment, 2));
  // Opposite members cancel: the sum is left unscaled.
  const Vectors opposite = {at_angle(0), at_angle(3.14159265F)};
  const auto zero = normalized_group_mean(opposite, std::vector<int>({1, 1}), 1);
  // A group with members yields a value even when they cancel, unlike the empty group above.
  ASSERT_TRUE(zero);
  EXPECT_LT(std::abs((*zero)[0]), 1e-6F);
}

TEST(NextMixedCluster, YieldsListedClustersThatReadMixedAndLogsWhy) {
  MixedClusterScan scan;
  scan.clusters = {{0, two_pairs(0.9, 0.9, 0.1)},
                   {1, {at_angle(0)}},
                   {2, two_pairs(0.9, 0.9, 0.1)},
                   {3, two_pairs(0.9, 0.9, 0.1)}};
  // Cluster 1 is listed but holds one vector, and cluster 2 would read mixed but is not listed, so
  // only 0 and 3 may come out.
  scan.to_test = {0, 1, 3};
  scan.floor = 0.6F;
  // The capture has to exist before the calls whose log lines it counts.
  log::Capture capture;
  EXPECT_EQ(next_mixed_cluster(scan), std::optional<std::uint32_t>(0));
  EXPECT_EQ(next_mixed_cluster(scan), std::optional<std::uint32_t>(3));
  EXPECT_EQ(next_mixed_cluster(scan), std::nullopt);
  // A finished scan stays finished when it is asked again.
  EXPECT_EQ(next_mixed_cluster(scan), std::nullopt);
  // The 0.367 is the mean over all six pairs: (0.9 + 0.9 + 4 × 0.1) / 6. A count of one shows that
  // the later calls do not report the cluster again.
  EXPECT_EQ(capture.count_containing("diarize: cluster 3 reads mixed — 4 window(s), within cosine "
                                     "0.367, floor 0.60, separation n/a, split Some((2, 2))"),
            1);
}

}  // namespace
}  // namespace tamsu::voiceprints
