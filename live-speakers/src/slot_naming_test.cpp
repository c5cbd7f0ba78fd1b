/*
 * Checks the naming rules with three-dimensional unit vectors whose cosines can be read off their
 * components. A table runs `name_slots` through matches, ties and takeovers, a separate test
 * covers held names that cannot be scored, and the last one covers `unit_centroid`. Voices are
 * identified by their position in the list, so the order of the vectors given to `voices` matters.
 */
#include "tamsu/live_speakers/slot_naming.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tamsu::live_speakers {
namespace {

// A unit vector at cosine `c` from the first axis, turned towards axis `k`.
std::vector<float> at_cosine(float c, std::size_t k = 1) {
  std::vector<float> v(3, 0.0F);
  v[0] = c;
  v[k] = std::sqrt(1.0F - c * c);
  return v;
}

std::vector<VoiceEntry> voices(const std::vector<std::vector<float>>& vectors) {
  std::vector<VoiceEntry> list;
  for (const auto& v : vectors) list.push_back({"id" + std::to_string(list.size()), "", v, false});
  return list;
}

const std::vector<float> kX = {1.0F, 0.0F, 0.0F};
const std::vector<float> kY = {0.0F, 1.0F, 0.0F};
const std::vector<float> kZ = {0.0F, 0.0F, 1.0F};

TEST(NameSlots, AClearMatchNamesASlotAndATakenVoiceNamesNoOther) {
  struct Case {
    const char* what;
    SlotCentroids centroids;
    std::vector<VoiceEntry> list;
    SlotAssignments previous;
    SlotAssignments expected;
  };
  // Against kX and kY, `shy` scores 0.6 and 0.72, while `sure` scores 0 and 0.9. Both have unit
  // length, as 0.36 + 0.5184 + 0.1216 = 1 and 0.81 + 0.19 = 1.
  const std::vector<float> shy = {0.6F, 0.72F, std::sqrt(1.0F - 0.36F - 0.5184F)};
  const std::vector<float> sure = {0.0F, 0.9F, std::sqrt(0.19F)};
  const Case cases[] = {
      {"0.69 is no match", {{0, at_cosine(0.69F)}}, voices({kX}), {}, {}},
      {"the float nearest 0.7 is", {{0, at_cosine(0.7F)}}, voices({kX}), {}, {{0, {0, 0.7F}}}},
      {"the better of two slots takes the voice",
       {{0, at_cosine(0.8F)}, {1, at_cosine(0.9F, 2)}},
       voices({kX}),
       {},
       {{1, {0, 0.9F}}}},
      {"0.6 left when the 0.72 voice went to a better slot",
       {{0, shy}, {1, sure}},
       voices({kX, kY}),
       {},
       {{1, {1, 0.9F}}}},
      {"a new slot that matches better takes the voice over",
       {{0, at_cosine(0.75F)}, {1, at_cosine(0.8F, 2)}},
       voices({kX}),
       {{0, {0, 0.75F}}},
       {{1, {0, 0.8F}}}},
      {"a slot with a name of its own takes none over",
       {{0, at_cosine(0.75F)}, {1, at_cosine(0.8F, 2)}},
       voices({kX, kZ}),
       {{0, {0, 0.75F}}, {1, {1, 0.6F}}},
       {{0, {0, 0.75F}}, {1, {1, 0.6F}}}},
      {"equal scores: the lower slot", {{3, kX}, {5, kX}}, voices({kX}), {}, {{3, {0, 1.0F}}}},
      {"equal scores: the lower position", {{3, kX}}, voices({kX, kX}), {}, {{3, {0, 1.0F}}}},
  };
  for (const Case& c : cases) {
    const SlotAssignments got = name_slots(c.centroids, c.list, c.previous);
    // Equal sizes plus every expected slot being present rule out extra names.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (const auto& [slot, assignment] : c.expected) {
      ASSERT_TRUE(got.contains(slot)) << c.what;
      EXPECT_EQ(got.at(slot).voiceprint, assignment.voiceprint) << c.what;
      // The square roots and products round, so scores are compared with a tolerance.
      EXPECT_NEAR(got.at(slot).score, assignment.score, 1e-6) << c.what;
    }
  }
}

TEST(NameSlots, ANameWithNothingToCompareIsNeverTakenOver) {
  // Slot 0 lost its centroid, slot 2 names a voice since removed: both keep
  // their names with a NaN score, which no proposal beats.
  const SlotAssignments previous = {{0, {0, 0.9F}}, {2, {7, 0.8F}}};
  // Slots 1 and 2 tie at 1.0 for voice 0, and the lower slot gets the proposal. It still fails to
  // take the voice from slot 0, because 1.0 > NaN is false.
  const SlotAssignments got = name_slots({{1, kX}, {2, kX}}, voices({kX}), previous);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got.at(0).voiceprint, 0U);
  EXPECT_TRUE(std::isnan(got.at(0).score));
  EXPECT_EQ(got.at(2).voiceprint, 7U);
  EXPECT_TRUE(std::isnan(got.at(2).score));
  // Slot 1 matches perfectly, but the voice is still slot 0's.
  EXPECT_FALSE(got.contains(1));
}

TEST(UnitCentroid, TheDirectionOfTheSum) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(unit_centroid({}), std::nullopt);
  // Exact equality holds here: the norm is exactly 5, and each division rounds to the same float
  // as the literal.
  EXPECT_EQ(unit_centroid({{3.0F, 4.0F}}), (std::vector<float>{0.6F, 0.8F}));
  // The two vectors sum to zero, which leaves no direction.
  EXPECT_EQ(unit_centroid({{3.0F, 4.0F}, {-3.0F, -4.0F}}), std::nullopt);
  // The two vectors of length 2 sum to {2, 0}, which is divided by its norm 2.
  EXPECT_EQ(unit_centroid({{1.0F, 0.0F}, {0.0F, 1.0F, 5.0F}, {1.0F, 0.0F}}),
            (std::vector<float>{1.0F, 0.0F}));  // another length is left out
  EXPECT_EQ(unit_centroid({{}}), std::nullopt);
  EXPECT_EQ(unit_centroid({{inf, 0.0F}}), std::nullopt);
}

}  // namespace
}  // namespace tamsu::live_speakers
