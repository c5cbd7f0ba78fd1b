/*
 * Checks the live word functions with small hand-made word lists, mostly as tables of named cases.
 * The matching tests pin down the exact counts and time limits, and the segment tests cover
 * masking, trimming and the clamping of times. The emitting coroutine is run to its end on a local
 * io_context through a helper, with a real channel on the other side. Expected agreements and
 * anchors give the count in the new words first and the count in the earlier words second.
 */
#include "tamsu/providers-local/live_words.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tamsu::providers_local {
namespace {

using records::Segment;
using records::Word;
using Words = std::vector<TimedWord>;

// Words of `step_ms` each, starting at the given times.
Words words_at(std::vector<std::pair<std::string, std::int64_t>> starts,
               std::int64_t length_ms = 400) {
  Words words;
  for (auto& [text, start] : starts) {
    // With the default length, words starting 500 ms apart leave a gap of 100 ms, while words
    // starting 100 ms apart overlap by 300 ms.
    words.push_back(TimedWord{text, start, start + length_ms});
  }
  return words;
}

// Case and punctuation do not break the prefix, nor do differing times: the first pair stops at
// "x" against "y", after two words.
TEST(CommonPrefixLength, ComparesForms) {
  EXPECT_EQ(common_prefix_length(words_at({{"Hello,", 0}, {"world", 500}, {"x", 900}}),
                                 words_at({{"hello", 10}, {"World!", 600}, {"y", 900}})),
            2u);
  // Both first words have an empty form and so match; "a" has no partner, which ends the count at
  // 1.
  EXPECT_EQ(common_prefix_length(words_at({{"...", 0}, {"a", 500}}), words_at({{"--", 0}})), 1u);
  EXPECT_EQ(common_prefix_length({}, words_at({{"a", 0}})), 0u);
}

TEST(AgreeHypotheses, RunsOfThreeWithinASecond) {
  // The prefix is the number of leading words to leave out of the search in both lists.
  struct Case {
    const char* name;
    Words previous;
    Words next;
    std::size_t prefix;
    std::optional<Agreement> expected;
  };
  // In the shortened run the pairs lie 100, 100, 100 and 1500 ms apart, so "d" is trimmed and 1 +
  // 3 gives 4. Of the equal candidates, those starting at 1 and 5 both have offset 0 and length 3,
  // and index 1 wins. In the closest case, offset 50 at index 4 beats offset 900 at index 1,
  // giving 4 + 3 = 7. "zap" stands before the run with no previous word in its time, so agreement
  // is refused; "..." has no form and does not count as a new word.
  const std::vector<Case> cases = {
      {"a shared run of two words", words_at({{"hello", 0}, {"big", 500}, {"world", 1000}}),
       words_at({{"oh", 0}, {"big", 500}, {"world", 1000}, {"again", 1500}}), 0, std::nullopt},
      {"first words 1200 ms apart", words_at({{"x", 0}, {"a", 1000}, {"b", 1500}, {"c", 2000}}),
       words_at({{"y", 0}, {"a", 2200}, {"b", 2700}, {"c", 3200}}), 0, std::nullopt},
      {"a run of four shortened to three",
       words_at({{"z", 0}, {"a", 1000}, {"b", 1500}, {"c", 2000}, {"d", 2500}}),
       words_at({{"y", 0}, {"a", 1100}, {"b", 1600}, {"c", 2100}, {"d", 4000}}), 0,
       Agreement{4, 4}},
      {"equal candidates: the earlier new position wins",
       words_at({{"m", 0},
                 {"a", 1000},
                 {"b", 1100},
                 {"c", 1200},
                 {"Y", 2000},
                 {"a", 3500},
                 {"b", 3600},
                 {"c", 3700}}),
       words_at({{"n", 0},
                 {"a", 1000},
                 {"b", 1100},
                 {"c", 1200},
                 {"X", 2000},
                 {"a", 3500},
                 {"b", 3600},
                 {"c", 3700}}),
       0, Agreement{4, 4}},
      {"the closest in time wins over the earlier",
       words_at({{"m", 0}, {"a", 1000}, {"b", 1100}, {"c", 1200}}),
       words_at({{"n", 0},
                 {"a", 1900},
                 {"b", 2000},
                 {"c", 2100},
                 {"a", 1050},
                 {"b", 1150},
                 {"c", 1250}}),
       0, Agreement{7, 4}},
      {"new words before the run where the previous had none",
       words_at({{"a", 1000}, {"b", 1500}, {"c", 2000}}),
       words_at({{"zap", 0}, {"a", 1000}, {"b", 1500}, {"c", 2000}}), 0, std::nullopt},
      {"only punctuation before the run", words_at({{"a", 1000}, {"b", 1500}, {"c", 2000}}),
       words_at({{"...", 0}, {"a", 1000}, {"b", 1500}, {"c", 2000}}), 0, Agreement{4, 3}},
      {"empty forms never make a run", words_at({{"-", 0}, {"-", 500}, {"-", 1000}}),
       words_at({{"-", 0}, {"-", 500}, {"-", 1000}}), 0, std::nullopt},
      {"beyond the prefix", words_at({{"a", 0}, {"b", 500}, {"c", 1000}, {"d", 1500}}),
       words_at({{"a", 0}, {"b", 500}, {"c", 1000}, {"d", 1500}}), 1, Agreement{4, 4}},
      {"the prefix covers the new hypothesis", words_at({{"a", 0}}), words_at({{"a", 0}}), 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The streamed name tells which row failed, as the check itself sits in a shared loop.
    EXPECT_EQ(agree_hypotheses(c.previous, c.next, c.prefix), c.expected) << c.name;
  }
}

// Punctuation at either edge must not widen the span: over the full list it runs from the start of
// "a" at 500 to the end of "b" at 1900.
TEST(SkippedSpan, NonEmptyFormsOnly) {
  const Words words = words_at({{"...", 0}, {"a", 500}, {"?", 1000}, {"b", 1500}, {"!", 2000}});
  EXPECT_EQ(skipped_span(words, 0, 5), (TimeSpan{500, 1900}));
  // The range holds just the "?", which has no form, so there is no span at all.
  EXPECT_EQ(skipped_span(words, 2, 3), std::nullopt);
  EXPECT_EQ(skipped_span(words, 1, 2), (TimeSpan{500, 900}));
  // An end index beyond the list is held to its size, 5, rather than read out of bounds.
  EXPECT_EQ(skipped_span(words, 3, 99), (TimeSpan{1500, 1900}));
}

// The cut times are 400, 900 and 1400 for the last words and 400, 950, 1500 and 2000 for the next
// ones.
TEST(FindTimeAnchor, LastMatchingWordEndingInTheRange) {
  const Words last = {{"we", 0, 400}, {"should", 500, 900}, {"go", 1000, 1400}};
  const Words next = {
      {"We", 0, 400}, {"should", 500, 950}, {"go", 1000, 1500}, {"now", 1600, 2000}};
  struct Case {
    const char* name;
    std::int64_t lo;
    std::int64_t hi;
    std::int64_t tolerance;
    std::optional<TimeAnchor> expected;
  };
  // Up to 1000, "should" is the latest candidate and lies 50 ms from its match, which a tolerance
  // of 200 allows and one of 10 does not; the search then goes back to "we" at 400 in both lists.
  // Up to 1500, "go" fits with a difference of 100. With the range starting at 920, the new
  // "should" at 950 is inside but its match at 900 is not, so nothing anchors.
  const std::vector<Case> cases = {
      {"latest word in range", 0, 1000, 200, TimeAnchor{2, 2}},
      {"a tighter tolerance falls back to an earlier word", 0, 1000, 10, TimeAnchor{1, 1}},
      {"the following word's earlier start decides", 0, 1500, 200, TimeAnchor{3, 3}},
      {"nothing ends in range", 0, 300, 200, std::nullopt},
      {"the matching word must end in range too", 920, 1000, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_time_anchor(last, next, c.lo, c.hi, c.tolerance), c.expected) << c.name;
  }
  // Words without a form never anchor.
  EXPECT_EQ(find_time_anchor(words_at({{"...", 0}}), words_at({{"...", 0}}), 0, 1000, 100),
            std::nullopt);
}

// The gaps are 2000, 1999 and -200 ms. The first reaches the limit and splits, the second misses
// it by one, and the overlap counts as no pause.
TEST(SplitAtPauses, RunsEndAtTheGap) {
  const Words words = {{"a", 0, 500}, {"b", 2500, 3000}, {"c", 4999, 5200}, {"d", 5000, 5100}};
  const auto runs = split_at_pauses(words, kPauseSplitMs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (Words{words[0]}));
  EXPECT_EQ(runs[1], (Words{words[1], words[2], words[3]}));
  // No words give no runs, not one empty run.
  EXPECT_TRUE(split_at_pauses({}, kPauseSplitMs).empty());
  EXPECT_EQ(split_at_pauses(Words{words[0]}, kPauseSplitMs).size(), 1u);
  // Extreme times do not wrap around.
  const Words extreme = {{"a", 0, INT64_MAX}, {"b", INT64_MIN, INT64_MIN}};
  // The true difference does not fit 64 bits and is held at the smallest value, which is below the
  // gap, so the words stay together.
  EXPECT_EQ(split_at_pauses(extreme, kPauseSplitMs).size(), 1u);
}

// The result is compared by text alone, so the order of the words and the dropped repeats are what
// is checked.
TEST(WithLeftOut, LeftOutWordsGoWhereTheyWereSaid) {
  struct Case {
    const char* name;
    Words words;
    Words left_out;
    std::vector<std::string> given;
  };
  // For "the new office", the last word starts at 3800, after "so" and before "opens", so the run
  // gets place 1. When "today" appears both in a run at 400 and among the words at 4500, the start
  // of the next run, the run's copy is dropped and the other stays. In the last case there is no
  // following run, so nothing is held and both copies of "the" remain.
  const Case cases[] = {
      {"none left out", words_at({{"a", 0}, {"b", 400}}), {}, {"a", "b"}},
      {"between the words by time",
       words_at({{"so", 0}, {"opens", 6000}}),
       words_at({{"the", 3000}, {"new", 3400}, {"office", 3800}}),
       {"so", "the", "new", "office", "opens"}},
      // "call today" held onto the onset of "the new": said before them.
      {"after the words held onto its onset",
       Words{{"the", 0, 400}, {"call", 4500, 4520}, {"today", 4520, 4540}, {"opens", 6000, 6400}},
       words_at({{"the", 4500}, {"new", 4600}}),
       {"the", "call", "today", "the", "new", "opens"}},
      // The decode read "today" again onto the next run's onset.
      {"a word held onto the next run given once",
       Words{{"call", 0, 400}, {"today", 4500, 4550}},
       words_at({{"today", 400}, {"the", 4500}, {"new", 4900}}),
       {"call", "today", "the", "new"}},
      // The same form said again after the last run stays.
      {"a word said again after the runs",
       words_at({{"the", 6000}}),
       words_at({{"the", 0}}),
       {"the", "the"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures reported from inside this loop pass.
    SCOPED_TRACE(c.name);
    std::vector<std::string> given;
    for (const TimedWord& word : with_left_out(c.words, c.left_out, kPauseSplitMs)) {
      given.push_back(word.text);
    }
    EXPECT_EQ(given, c.given);
  }
}

// Outer punctuation and ASCII case are ignored, as in "(uh)" and "HMM".
TEST(IsFillerWord, WholeFillersInAnyAsciiCase) {
  for (const char* word : {"Um,", "HMM", "(uh)", "mm", "erm.", "Uhm", "uhh!"}) {
    EXPECT_TRUE(is_filler_word(word)) << word;
  }
  // The near misses cover an inner hyphen or space, a form missing from the list, letters outside
  // ASCII, a core that is empty after trimming, and a longer word that merely begins with a
  // filler.
  for (const char* word : {"umm-hmm", "hm", "\u00FCmm", "\u00DCMM", "", "...", "umbrella", "u m"}) {
    EXPECT_FALSE(is_filler_word(word)) << word;
  }
}

// Both kinds of segment must show the same text and bounds; they differ in that the final one also
// carries its words.
TEST(LiveSegments, InterimAndFinalAreMasked) {
  const Words words = {{" What ", 100, 300}, {"the", 310, 400}, {"fuck?", 420, 700}};
  const auto interim = interim_segment(words);
  // The fatal form ends the test here, before an empty optional would be dereferenced below.
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->text, "What the f***?");
  EXPECT_EQ(interim->start_ms, 100u);
  EXPECT_EQ(interim->end_ms, 700u);
  // Interim segments come from the joined text, so they have no per-word times.
  EXPECT_TRUE(interim->words.empty());
  EXPECT_FALSE(interim->confidence || interim->speaker_id || interim->split_group);

  const auto final = final_segment(words);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->text, "What the f***?");
  EXPECT_EQ(final->words,
            (std::vector<Word>{{"What", 100, 300}, {"the", 310, 400}, {"f***?", 420, 700}}));
  EXPECT_EQ(final->start_ms, 100u);
  EXPECT_EQ(final->end_ms, 700u);

  // Joining trims the words but does not mask them; masking is left to the segment functions.
  EXPECT_EQ(join_words(words), (JoinedWords{"What the fuck?", 100, 700}));
  EXPECT_EQ(join_words({}), std::nullopt);
  EXPECT_EQ(interim_segment({}), std::nullopt);
}

TEST(LiveSegments, FinalTimesHeldAndSqueezed) {
  // The last word ends before the first starts: everything collapses to the
  // first start.
  const auto squeezed = final_segment(Words{{"late", 5000, 6000}, {"early", 1000, 2000}});
  ASSERT_TRUE(squeezed);
  EXPECT_EQ(squeezed->start_ms, 5000u);
  EXPECT_EQ(squeezed->end_ms, 5000u);
  EXPECT_EQ(squeezed->words, (std::vector<Word>{{"late", 5000, 5000}, {"early", 5000, 5000}}));

  // The start of -50 is raised to 0, the blank word vanishes from both text and words, and the end
  // of 5000000000 is lowered to the largest 32-bit value.
  const auto held = final_segment(Words{{"a", -50, 10}, {"  ", 20, 30}, {"b", 40, 5000000000}});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text, "a b");
  EXPECT_EQ(held->words, (std::vector<Word>{{"a", 0, 10}, {"b", 40, 4294967295u}}));
  EXPECT_EQ(held->end_ms, 4294967295u);

  // With each word blank after trimming, there is no segment instead of an empty one.
  EXPECT_EQ(final_segment(Words{{" ", 0, 10}, {"", 10, 20}}), std::nullopt);
  // An interim keeps its text as joined; times below zero become 0.
  EXPECT_EQ(interim_segment(Words{{"x", -10, -5}})->end_ms, 0u);
}

// Takes finals by value and returns it, so a caller sees what was appended without its own list
// changing. The coroutine refers to this local copy, which holds because the context is run to
// completion before the return.
std::vector<Segment> run_emit(const Words& words, const runtime::Sender<StreamEvent>& events,
                              std::vector<Segment> finals) {
  boost::asio::io_context io;
  bool done = false;
  // The handler gets the exception, if any, that left the coroutine. The flag proves that the
  // coroutine finished, since run also returns when it merely has no work left.
  boost::asio::co_spawn(io, emit_final(words, events, finals), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return finals;
}

TEST(EmitFinal, SendsAndRecordsEvenWhenTheReceiverIsGone) {
  // The channel's room lets the send complete although nothing is received until run_emit has
  // returned.
  auto [tx, rx] = runtime::bounded_channel<StreamEvent>(4);
  const Words words = {{"shit", 0, 300}, {"happens", 400, 800}};
  const auto finals = run_emit(words, tx, {});
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].text, "s*** happens");
  auto received = rx.try_recv();
  ASSERT_TRUE(received);
  ASSERT_TRUE(std::holds_alternative<FinalEvent>(*received));
  // The event and the list must carry the same segment, since one is a copy of the other.
  EXPECT_EQ(std::get<FinalEvent>(*received).segment, finals[0]);

  // Nothing to send: nothing sent, nothing recorded.
  EXPECT_TRUE(run_emit(Words{{" ", 0, 10}}, tx, {}).empty());
  // The first event was taken out above, so an empty channel shows that the blank word sent
  // nothing.
  EXPECT_EQ(rx.try_recv().error().kind, runtime::ErrorKind::empty);

  // The receiver is gone: the final list still grows.
  { const auto gone = std::move(rx); }
  // Starts from the one segment already recorded and expects two, so a failed send must neither
  // throw nor stop the recording.
  const auto kept = run_emit(words, tx, finals);
  EXPECT_EQ(kept.size(), 2u);
}

}  // namespace
}  // namespace tamsu::providers_local
