/*
 * Checks the text comparison measures on small inputs whose scores can be worked out by hand. The
 * cases run from normalisation, on which the text scores rest, through the pair and prefix
 * measures to the windowed comparison of a microphone line with system lines. Several inputs are
 * given to two measures, or to one measure with the arguments changed, to show where the rules
 * differ.
 */
#include "tamsu/transcript/compare.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/transcript/promotion.hpp"

namespace tamsu::transcript {
namespace {

using records::Track;

// Every line gets a length of one second. For a start near the maximum the end wraps around, which
// has no effect here because text_similarity reads only start times.
LiveLine line(Track track, std::uint32_t start, std::string text) {
  return LiveLine{std::move(text), {}, start, start + 1000, track};
}

TEST(NormalizeForCompare, LowerCaseWithoutMarkersAndPunctuation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[BLANK_AUDIO] thank you", "thank you"},
      {"thank you \u266A", "thank you"},
      {"So we should ship it on Friday.", "so we should ship it on friday"},
      {"caf\u00E9 (Laughter)  ok\u3000[music]!", "caf\u00E9 ok"},
      {"Caf\u00E9, \u00C9MILE!", "caf\u00E9 \u00E9mile"},
      {"cafe emile", "cafe emile"},
      {"don't-stop", "don t stop"},
      {"", ""},
      {"\u4F60\u597D", "\u4F60\u597D"},
      {"[silence][silence]", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_for_compare(text), expected) << text;
  }
}

// Case, markers and punctuation do not lower the score, also in Cyrillic. The two texts of dots
// score 0 despite being identical, because no words are left to compare.
TEST(JaccardSimilarity, WordPairsOrWordSets) {
  struct Case {
    const char* a;
    const char* b;
    float similarity;
  };
  const Case cases[] = {
      {"so we should ship it on friday", "So we should ship it on Friday.", 1.0F},
      {"[BLANK_AUDIO] thank you", "thank you \u266A", 1.0F},
      {"yes", "Yes!", 1.0F},
      {"yes", "yes indeed", 0.5F},  // word sets when one side has a single word
      {"a b c", "b c d", 1.0F / 3.0F},
      {"\u041C\u044B \u0432\u044B\u043F\u0443\u0441\u0442\u0438\u043C "
       "\u0440\u0435\u043B\u0438\u0437 \u0432 \u043F\u044F\u0442\u043D\u0438\u0446\u0443.",
       "\u043C\u044B \u0432\u044B\u043F\u0443\u0441\u0442\u0438\u043C "
       "\u0440\u0435\u043B\u0438\u0437 \u0432 \u043F\u044F\u0442\u043D\u0438\u0446\u0443",
       1.0F},
      {"\u041C\u044B \u0432\u044B\u043F\u0443\u0441\u0442\u0438\u043C",
       "\u041E\u043D\u0438 \u043F\u0440\u0438\u0434\u0443\u0442", 0.0F},
      {"...", "...", 0.0F},
      {"", "anything", 0.0F},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(jaccard_similarity(c.a, c.b), c.similarity) << c.a << " | " << c.b;
  }
}

TEST(MatchesInOrder, AMissEndsTheSearch) {
  using Words = std::vector<std::string>;
  const Words pool = {"we", "should", "ship", "the", "build"};
  // "new" is not found, which uses up the one allowed miss and ends the search, so "build" misses
  // too even though the pool holds it. Two misses exceed the limit.
  EXPECT_FALSE(matches_in_order(Words{"we", "should", "ship", "the", "new", "build"}, pool, 1));
  EXPECT_TRUE(matches_in_order(Words{"we", "should", "ship", "the", "builder"}, pool, 0));
  // Skipping "should" in the pool is free; only "now" misses, which the limit of one allows.
  EXPECT_TRUE(matches_in_order(Words{"we", "ship", "the", "build", "now"}, pool, 1));
  EXPECT_FALSE(matches_in_order(Words{"ship", "we"}, pool, 0));
}

TEST(PrefixCoverage, FourCharacterPrefixesEachUsedOnce) {
  using Words = std::vector<std::string>;
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"running", "late"}, Words{"runner", "lately"}), 1.0F);
  // The pool's single "go" can serve only the first of the three. With the arguments swapped, on
  // the next line, the one word asked for is found and the score is 1.
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"go", "go", "go"}, Words{"go"}), 1.0F / 3.0F);
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"go"}, Words{"go", "go", "go"}), 1.0F);
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"cat"}, Words{"cats"}), 0.0F);
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"a", "b"}, Words{}), 0.0F);
  EXPECT_FLOAT_EQ(prefix_coverage(Words{}, Words{"a"}), 0.0F);
}

TEST(OrderedPrefixCoverage, CountsOnlyWordsInTheSameOrder) {
  using Words = std::vector<std::string>;
  const Words far_end = {"so", "wait", "we", "think", "we", "should"};
  // Four of the five words occur somewhere in the other text, all but "i", which gives 0.8. In
  // order only "think we should" fits, because "wait" comes earlier there, so the ordered score is
  // 3/5.
  EXPECT_FLOAT_EQ(prefix_coverage(Words{"i", "think", "we", "should", "wait"}, far_end), 0.8F);
  EXPECT_FLOAT_EQ(ordered_prefix_coverage(Words{"i", "think", "we", "should", "wait"}, far_end),
                  0.6F);
  EXPECT_FLOAT_EQ(ordered_prefix_coverage(Words{"wait", "we", "thinking"}, far_end), 1.0F);
  EXPECT_FLOAT_EQ(ordered_prefix_coverage(Words{"go", "go", "go"}, Words{"go"}), 1.0F / 3.0F);
  EXPECT_FLOAT_EQ(ordered_prefix_coverage(Words{"a", "b"}, Words{}), 0.0F);
  EXPECT_FLOAT_EQ(ordered_prefix_coverage(Words{}, Words{"a"}), 0.0F);
}

TEST(TextSimilarity, PooledEchoOfNearbySystemLines) {
  // With a window of 20000 ms the accepted starts run from 10000 to 50000, both included. The
  // microphone line at 31000 would raise the score if its track were not excluded, and "new build"
  // at 50001 is just too late.
  const LiveLine mic = line(Track::Mic, 30000, "We should ship the new build today.");
  const std::vector<LiveLine> others = {
      line(Track::System, 9999, "today"),       // outside the window
      line(Track::System, 10000, "We should"),  // at the window's edge
      line(Track::Mic, 31000, "ship the new build"),
      line(Track::System, 50000, "shipping the"),
      line(Track::System, 50001, "new build"),
  };
  // we, should, ship(ping), the: 4 of 7.
  EXPECT_FLOAT_EQ(*text_similarity(mic, others, 20000), 4.0F / 7.0F);

  // No value for a system line or for three words; both differ from the 0 expected next, where the
  // line qualifies but no system line is near.
  EXPECT_FALSE(text_similarity(line(Track::System, 30000, "one two three four"), others, 20000));
  EXPECT_FALSE(text_similarity(line(Track::Mic, 30000, "one two, three!"), others, 20000));
  EXPECT_EQ(text_similarity(mic, {line(Track::Mic, 30000, "anything")}, 20000), 0.0F);
  // The window saturates at both ends of the timeline.
  EXPECT_EQ(text_similarity(line(Track::Mic, 10, "we should ship it"),
                            {line(Track::System, 0, "we should ship it")}, 20000),
            1.0F);
  // Adding the window to this start would pass the 32-bit maximum; without the clamp the upper
  // limit would wrap to a small number and the system line would be lost. Three of the four words
  // are found, hence 0.75.
  EXPECT_EQ(text_similarity(line(Track::Mic, UINT32_MAX - 5, "we should ship it"),
                            {line(Track::System, UINT32_MAX, "we should ship")}, 20000),
            0.75F);
}

}  // namespace
}  // namespace tamsu::transcript
