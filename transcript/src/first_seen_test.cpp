/*
 * Checks the word normalisation and the alignment on their own, then the pending list built on
 * them: interims fill it at made-up times, and finals read times from it and shorten it. The times
 * are plain arguments, so no clock is involved.
 */
#include "tamsu/transcript/first_seen.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {
namespace {

using records::Word;
using records::WordTiming;

// Splits without normalising, so the alignment cases compare words as written.
std::vector<std::string> words_of(std::string_view text) { return split_words(text); }

// "e-mail" stays one token because the hyphen is dropped, not split on. The "\xFF" literal is
// closed before "ab" because a hex escape would otherwise take those letters as further digits.
TEST(NormalizeWordToken, KeepsAlphanumericsAndApostrophesLowerCased) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello,", "hello"},
      {"World!", "world"},
      {"Don't", "don't"},
      {"'twas", "'twas"},
      {"e-mail", "email"},
      {"Straße", "straße"},
      {"ΣΟΦΟΣ", "σοφοσ"},                       // each letter mapped alone: no final sigma
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ's full mapping is two characters
      {"42nd", "42nd"},
      {"--", ""},
      {"\xFF"
       "ab",
       "ab"},  // an ill-formed byte is neither kept nor fatal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_word_token(c.in), c.out) << c.in;
  }
}

// Results have one entry per word of the second list, holding its index in the first. For "a b"
// against "b a" either word alone makes a longest match; the tie goes to "b", at index 1, and "a"
// gets none.
TEST(AlignWordSequences, LongestCommonSubsequenceWithTiesMovingInTheFirstList) {
  struct Case {
    std::string first;
    std::string second;
    std::vector<std::optional<std::size_t>> expected;
  } cases[] = {
      {"a b", "b a", {1, std::nullopt}},
      {"a b c", "a x c", {0, std::nullopt, 2}},
      {"a b c d", "b d", {1, 3}},
      {"", "a", {std::nullopt}},
      {"a a", "a", {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(align_word_sequences(words_of(c.first), words_of(c.second)), c.expected)
        << c.first << " / " << c.second;
  }
  // Empty words never match, not even each other.
  EXPECT_EQ(align_word_sequences({""}, {""}),
            (std::vector<std::optional<std::size_t>>{std::nullopt}));
}

// Matching uses the normalised forms, but the result keeps the final's own spelling, "World!".
TEST(FirstSeen, FinalWordsTakeTheTimeOfTheInterimThatShowedThem) {
  std::vector<PendingWord> pending;
  update_pending_words(pending, "Hello, world", 1000);
  const auto timed = time_final_words(pending, {Word{"hello", 0, 400}, Word{"World!", 400, 900}});
  EXPECT_EQ(timed, (std::vector<WordTiming>{{"hello", 0, 400, 1000}, {"World!", 400, 900, 1000}}));
  EXPECT_TRUE(pending.empty());
}

TEST(FirstSeen, CorrectedWordGetsTheTimeOfTheCorrection) {
  std::vector<PendingWord> pending;
  update_pending_words(pending, "a b c", 1000);
  update_pending_words(pending, "a x c", 2000);
  EXPECT_EQ(pending, (std::vector<PendingWord>{{"a", 1000}, {"x", 2000}, {"c", 1000}}));
}

// The moved "a" was already on screen at 1000, yet it is timed 2000, since an alignment can't
// cross itself and "b" won the tie.
TEST(FirstSeen, TieAtTheStartLeavesTheMovedWordNew) {
  std::vector<PendingWord> pending;
  update_pending_words(pending, "a b", 1000);
  update_pending_words(pending, "b a", 2000);
  EXPECT_EQ(pending, (std::vector<PendingWord>{{"b", 1000}, {"a", 2000}}));
}

// 450 - 400 = 50 words are cut from the front, w0 to w49, so w50 leads.
TEST(FirstSeen, LongInterimKeepsItsLast400Words) {
  std::string text;
  for (int i = 0; i < 450; ++i) text += "w" + std::to_string(i) + " ";
  std::vector<PendingWord> pending;
  update_pending_words(pending, text, 5);
  ASSERT_EQ(pending.size(), kMaxPendingWords);
  EXPECT_EQ(pending.front().text, "w50");
  EXPECT_EQ(pending.back().text, "w449");
}

// "six" matches index 5, so six entries go, including "two" to "five", which no final word
// claimed.
TEST(FirstSeen, FinalConsumesPendingWordsUpToItsLastMatch) {
  std::vector<PendingWord> pending;
  update_pending_words(pending, "one two three four five six seven", 10);
  const auto timed = time_final_words(pending, {Word{"One", 0, 1}, Word{"six", 1, 2}});
  EXPECT_EQ(timed[0].first_seen_ms, 10);
  EXPECT_EQ(timed[1].first_seen_ms, 10);
  EXPECT_EQ(pending, (std::vector<PendingWord>{{"seven", 10}}));
}

// "..." normalises to an empty token, which matches nothing but still gets its own untimed entry
// in the result.
TEST(FirstSeen, FinalMatchingNothingLeavesPendingAlone) {
  std::vector<PendingWord> pending;
  update_pending_words(pending, "alpha beta", 10);
  const auto timed = time_final_words(pending, {Word{"gamma", 0, 5}, Word{"...", 5, 6}});
  EXPECT_EQ(timed,
            (std::vector<WordTiming>{{"gamma", 0, 5, std::nullopt}, {"...", 5, 6, std::nullopt}}));
  EXPECT_EQ(pending.size(), 2u);
}

}  // namespace
}  // namespace tamsu::transcript
