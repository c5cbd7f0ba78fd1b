/*
 * Pins down how the casing helpers treat text, live lines first and the word and sentence helpers
 * after. The live tests feed lines one at a time through a LiveCasing, which remembers names and
 * whether the previous line ended a sentence, so each expected result depends on the lines before
 * it in the same state. A test therefore builds a fresh state whenever it needs a clean history.
 * The later tests call stateless helpers with tables of words and sentences, where the
 * neighbouring cases mark the borders of each rule.
 */
#include "tamsu/transcript/casing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::transcript {
namespace {

struct Step {
  std::string line;
  std::string expected;
};

// Runs the steps against one shared state, so reordering or removing a step can change what later
// ones should give. A failure prints the input line, since the expectation sits inside a loop.
void run_sequence(LiveCasing& state, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    EXPECT_EQ(normalize_live_casing(state, step.line), step.expected) << step.line;
  }
}

// "Next item" keeps its capital because the line before it ended with a stop, while "Paris, then"
// loses it because no stop came before and the name is not yet known. "We flew to Paris today"
// teaches the name mid-line, which is why "Paris is next" then stays as written.
TEST(NormalizeLiveCasing, TheCasingSequence) {
  LiveCasing state = create_live_casing({});
  run_sequence(state, {
                          // The first line of a track is never changed.
                          {"Hello there", "Hello there"},
                          {"And then we left.", "and then we left."},
                          {"Next item", "Next item"},
                          {"we met with", "we met with"},
                          {"I think so", "I think so"},
                          {"I'm sure", "I'm sure"},
                          {"I'll check", "I'll check"},
                          {"NASA said", "NASA said"},
                          {"McDonald called", "McDonald called"},
                          {"Don't go", "don't go"},
                          // Whitespace alone neither changes nor is changed.
                          {"   ", "   "},
                          {"Paris, then", "paris, then"},
                          {"We flew to Paris today", "we flew to Paris today"},
                          {"Paris is next", "Paris is next"},
                          {"\u00C9mile came", "\u00E9mile came"},
                      });
  EXPECT_TRUE(state.proper_nouns.contains("Paris"));
  EXPECT_FALSE(state.proper_nouns.contains("I"));
}

// Recognisers and phones write the pronoun's contractions with either
// apostrophe; neither form is lowered to "i".
TEST(NormalizeLiveCasing, PronounKeepsItsCapitalWithATypographicApostrophe) {
  // "It was late" is the control: it is lowered after a line without a stop, so the pronoun lines
  // kept their capital for their own sake and not because lowering was off.
  LiveCasing state = create_live_casing({});
  run_sequence(state, {
                          {"So we met", "So we met"},
                          {"I\u2019m sure", "I\u2019m sure"},
                          {"and then", "and then"},
                          {"I\u2019ll check", "I\u2019ll check"},
                          {"It was late", "it was late"},
                      });
  // Nor is it a name when it comes mid-line.
  normalize_live_casing(state, "so I\u2019d say");
  EXPECT_FALSE(state.proper_nouns.contains("I\u2019d"));
}

TEST(NormalizeLiveCasing, StopsThatFinishALine) {
  // For live casing an ellipsis and a colon also finish a line, though ends_sentence gives false
  // for both further down. Closing quotes, brackets and trailing spaces after the stop do not hide
  // it.
  for (const char* previous : {"It ended\u2026", "Listen:", "He asked \"why?\"", "Really?)",
                               "Wow!\u201D", "Done.\u00BB", "Fine.   "}) {
    LiveCasing state = create_live_casing({});
    normalize_live_casing(state, previous);
    EXPECT_TRUE(state.previous_ended_sentence) << previous;
    EXPECT_EQ(normalize_live_casing(state, "Then we left"), "Then we left") << previous;
  }
  // A comma is the counterexample: the line stays open, so the next capital goes even behind a
  // leading space, and the space itself is kept.
  LiveCasing open = create_live_casing({});
  normalize_live_casing(open, "It ended,");
  EXPECT_FALSE(open.previous_ended_sentence);
  // A line that starts with whitespace still loses its capital.
  EXPECT_EQ(normalize_live_casing(open, " And then"), " and then");
}

// A title with its stop opens a name, whatever the line before: "we
// will meet with" then "Dr. Smith on Monday" is not "dr. Smith".
TEST(NormalizeLiveCasing, TitlesKeepTheirCapital) {
  // The lead-in line is needed, since a track's first line is left unchanged and the titles would
  // otherwise pass without being tested.
  for (const char* line : {"Dr. Smith on Monday", "Mrs. Lee agreed", "Prof. Ito, too"}) {
    LiveCasing state = create_live_casing({});
    normalize_live_casing(state, "we will meet with");
    EXPECT_EQ(normalize_live_casing(state, line), line);
  }
  // An abbreviation written in lower case is no title.
  LiveCasing state = create_live_casing({});
  run_sequence(state, {{"it takes", "it takes"}, {"Approx. ten days", "approx. ten days"}});
}

TEST(NormalizeLiveCasing, HintsAndMidSentenceCapitalsAreNames) {
  // Hints fill proper_nouns before any line arrives. Punctuation around a word is stripped when it
  // is stored, so "Dana," gives "Dana", yet "(Berlin)" is not taken because its first character is
  // a bracket.
  LiveCasing state = create_live_casing({"Weekly sync with Dana, Acme (Berlin)", "roadmap Q3"});
  EXPECT_TRUE(state.proper_nouns.contains("Weekly"));
  EXPECT_TRUE(state.proper_nouns.contains("Dana"));
  EXPECT_TRUE(state.proper_nouns.contains("Acme"));
  EXPECT_TRUE(state.proper_nouns.contains("Q3"));
  // Only words whose first character is a capital count.
  EXPECT_FALSE(state.proper_nouns.contains("Berlin"));
  EXPECT_FALSE(state.proper_nouns.contains("roadmap"));
  // "Dana" and "Acme" keep their capitals after lines without a stop only because the hints named
  // them. "Then" in "Done. Then it" follows a stop, so it is not learnt, and "Then again" is
  // lowered in the next step.
  run_sequence(state, {
                          {"so we asked", "so we asked"},
                          {"Dana, what now", "Dana, what now"},
                          {"Acme, plan B", "Acme, plan B"},
                          // Names compare exactly.
                          {"Acme's plan", "acme's plan"},
                          // After a stop the next word is no name.
                          {"Done. Then it", "done. Then it"},
                          {"Then again", "then again"},
                      });
}

TEST(CasingWords, PronounStopAndTrim) {
  for (const char* word : {"I", "I,", "I'm", "I'll", "I'd.", "I!"}) {
    EXPECT_TRUE(is_pronoun_i(word)) << word;
  }
  // The typographic apostrophe is refused here although live casing keeps that form's capital, so
  // this helper alone does not settle the live result. Leading quotes are not trimmed either.
  for (const char* word : {"I\u2019m", "It", "i", "In", "\"I\""}) {
    EXPECT_FALSE(is_pronoun_i(word)) << word;
  }
  // Outer punctuation goes on both sides, but a leading apostrophe belongs to the word, and
  // accented letters count as letters. A word of punctuation alone becomes empty.
  EXPECT_EQ(trim_to_word("(Paris),"), "Paris");
  EXPECT_EQ(trim_to_word("'tis"), "'tis");
  EXPECT_EQ(trim_to_word("\u00AB\u00C9mile\u00BB"), "\u00C9mile");
  EXPECT_EQ(trim_to_word("--"), "");
  // Closers with no stop before them do not count, and a trailing space hides the stop from this
  // helper. ends_sentence is more lenient: "Really?  " passes there.
  EXPECT_FALSE(ends_with_stop(""));
  EXPECT_FALSE(ends_with_stop("\")"));
  EXPECT_FALSE(
      ends_with_stop("word."
                     " "));
}

TEST(EndsSentence, StopsAbbreviationsAndInitials) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"See Mr.", false},
      {"See Mr. Smith.", true},
      {"J.", false},
      {"I.", true},
      {"e.g.", false},
      {"(approx.)", false},
      {"Done!)", true},
      {"\u597D\u3002", true},
      {"Version 2.", true},
      {"Really?  ", true},
      {"\"Go.\"", true},
      {"\u300C\u306F\u3044\u3002\u300D", true},
      {"\u597D\uFF01\uFF09", true},
      {"\u0645\u0627\u0630\u0627\u061F", true},
      {"\u062E\u062A\u0645\u06D4", true},
      {"\u0920\u0940\u0915 \u0939\u0948\u0964", true},
      {"\u0936\u093E\u0902\u0924\u093F\u0965", true},
      {"Wait\u2026", false},
      {"Note:", false},
      {"", false},
      {" )\"", false},
      {".", true},
      {"\u00C9.", false},
      // The 24 abbreviations, any case.
      {"Ms.", false},
      {"Dr.", false},
      {"St.", false},
      {"Mt.", false},
      {"Jr.", false},
      {"Sr.", false},
      {"Fr.", false},
      {"Lt.", false},
      {"vs.", false},
      {"cf.", false},
      {"MRS.", false},
      {"Rev.", false},
      {"Gen.", false},
      {"Col.", false},
      {"Sgt.", false},
      {"Gov.", false},
      {"Sen.", false},
      {"Rep.", false},
      {"i.e.", false},
      {"Prof.", false},
      {"Capt.", false},
      {"approx.", false},
      {"mr.", false},
      {"Mrs", false},
      {"Mister.", true},
      {"etc.", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ends_sentence(text), expected) << text;
  }
}

TEST(CountSentences, TokensAndEastAsianStops) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Hi. I am here. Dr. Who came", 2},
      {"\u4F60\u597D\u3002\u518D\u89C1\u3002", 2},
      {"", 0},
      {"One. Two! Three? Four", 3},
      {"\u300C\u306F\u3044\u3002\u300D\u3044\u3044\u3048\uFF01", 2},
      {"Done.", 1},
      {"  Done.  ", 1},
      {"e.g. this. J. Smith", 1},
      {"\u0920\u0940\u0915 \u0939\u0948\u0964 \u0905\u091A\u094D\u091B\u093E\u0965", 2},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(count_sentences(text), expected) << text;
  }
}

}  // namespace
}  // namespace tamsu::transcript
