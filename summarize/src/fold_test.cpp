/*
 * Checks the folding of partial summaries from the bottom up: sentence splitting first, then the
 * forms and tokens phrases are compared by, then the merging of lists and action items, and last
 * the folds of whole records. The later tests build on rules the earlier ones pin, so when several
 * fail the first is the place to start. Non-Latin texts are written as UTF-8 bytes.
 */
#include "tamsu/summarize/fold.hpp"

#include <gtest/gtest.h>

namespace tamsu::summarize {
namespace {

using Texts = std::vector<std::string>;

// A Latin end mark splits only before white space, and a line break counts as such. The second
// space after "Friday!" is trimmed from the next sentence. The Japanese pair splits right after
// its full stop with no space between, and blank text gives no sentences rather than one empty
// one.
TEST(FoldSentences, Split) {
  const std::pair<std::string_view, Texts> cases[] = {
      {"We agreed. Ship Friday!  Thanks", {"We agreed.", "Ship Friday!", "Thanks"}},
      {"Version 2.5 is out.Next week", {"Version 2.5 is out.Next week"}},
      {"He said (done.) Then left", {"He said (done.) Then left"}},
      {"Wait... what?\nYes", {"Wait...", "what?", "Yes"}},
      {"\xE6\xB1\xBA\xE5\xAE\x9A\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82"
       "\xE6\x9D\xA5\xE9\x80\xB1\xE3\x83\xAA\xE3\x83\xAA\xE3\x83\xBC\xE3\x82\xB9",
       {"\xE6\xB1\xBA\xE5\xAE\x9A\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82",
        "\xE6\x9D\xA5\xE9\x80\xB1\xE3\x83\xAA\xE3\x83\xAA\xE3\x83\xBC\xE3\x82\xB9"}},
      {"  \n ", {}},
      {"", {}},
  };
  for (const auto& [text, sentences] : cases) {
    EXPECT_EQ(split_summary_sentences(text), sentences) << text;
  }
}

TEST(FoldComparisons, NormalizePlaceholdersTokens) {
  // The form is lower case, with runs of punctuation and spaces turned into one space and none
  // left at the ends. A letter followed by a combining accent gives the same form as the composed
  // letter, so both spellings match.
  const std::pair<std::string_view, std::string_view> forms[] = {
      {"N/A", "n a"},
      {"  Next Steps: none. ", "next steps none"},
      {"Caf\xC3\xA9 \xE2\x80\x93 TBD!", "caf\xC3\xA9 tbd"},
      {"Q3 2025 goals", "q3 2025 goals"},
      {"...", ""},
      {"e\xCC\x81", "\xC3\xA9"},
      // U+0130 maps to "i" and a combining dot, which is no letter.
      {"\xC4\xB0stanbul", "i stanbul"},
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},  // no final sigma
  };
  for (const auto& [text, form] : forms) EXPECT_EQ(normalize_phrase(text), form) << text;

  // Phrases that say there is nothing to report, in several wordings, and marks without a letter
  // or digit.
  for (std::string_view text :
       {"None.", "n/a", "Nothing", "Not applicable", "No action items.",
        "There were no specific action items.", "There are no new tasks", "No decision was made",
        "No next steps identified.", "-", "\xE2\x80\xA6"}) {
    EXPECT_TRUE(is_placeholder_phrase(text)) << text;
  }
  // Words beyond the stock phrase make it content: "No action items, pending budget approval"
  // carries news that dropping it would lose.
  for (std::string_view text :
       {"No action items, pending budget approval", "No blockers", "There is nothing to report",
        "None yet", "Know the risks", "TBD"}) {
    EXPECT_FALSE(is_placeholder_phrase(text)) << text;
  }

  // Tokens come back sorted and without repeats: "ship" occurs twice and is listed once.
  EXPECT_EQ(phrase_tokens("Ship the new build, ship it"),
            (Texts{"build", "it", "new", "ship", "the"}));
  // 会議を延期: character pairs.
  EXPECT_EQ(phrase_tokens("\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x82\x92\xE5\xBB\xB6\xE6\x9C\x9F"),
            (Texts{"\xE3\x82\x92\xE5\xBB\xB6", "\xE4\xBC\x9A\xE8\xAD\xB0",
                   "\xE5\xBB\xB6\xE6\x9C\x9F", "\xE8\xAD\xB0\xE3\x82\x92"}));
  // AI対応: one word, so the Latin letters pair too.
  EXPECT_EQ(phrase_tokens("AI\xE5\xAF\xBE\xE5\xBF\x9C"),
            (Texts{"ai", "i\xE5\xAF\xBE", "\xE5\xAF\xBE\xE5\xBF\x9C"}));
  // A Hangul word is one token.
  EXPECT_EQ(phrase_tokens("\xED\x9A\x8C\xEC\x9D\x98 \xEC\x97\xB0\xEA\xB8\xB0"),
            (Texts{"\xEC\x97\xB0\xEA\xB8\xB0", "\xED\x9A\x8C\xEC\x9D\x98"}));

  EXPECT_TRUE(phrases_similar("Ship on Friday", "We will ship on Friday"));
  // The counts are shared tokens out of the distinct tokens of both phrases. Three of five is
  // enough and two of four is not, so the limit lies above one half and no higher than 0.6.
  EXPECT_TRUE(phrases_similar("Alice sends the deck", "Bob sends the deck"));   // 3 of 5
  EXPECT_FALSE(phrases_similar("Alice reviews budget", "Bob reviews budget"));  // 2 of 4
  // Phrases without tokens match nothing, not even themselves.
  EXPECT_FALSE(phrases_similar("...", "..."));
  EXPECT_FALSE(phrases_similar("", ""));
}

TEST(FoldMerges, PhraseListsAndActionItems) {
  // Of two matching entries the fuller wording stays, in the place of the first; entries that
  // differ just in case and end punctuation keep the first wording. "Ship Friday" shares only 2 of
  // 6 tokens with the longer phrase, yet the two merge, as the longer one holds both its words.
  const std::pair<Texts, Texts> lists[] = {
      {{"  Budget approved ", "budget approved.", "N/A"}, {"Budget approved"}},
      {{"Ship Friday", "We ship the release on Friday"}, {"We ship the release on Friday"}},
      {{"Ship the release on Friday", "Ship Friday"}, {"Ship the release on Friday"}},
      {{"Ship on Friday", "None", "We will ship on Friday", "Hire a designer"},
       {"We will ship on Friday", "Hire a designer"}},
  };
  for (const auto& [entries, merged] : lists) EXPECT_EQ(merge_phrase_list(entries), merged);

  using Items = std::vector<ActionItem>;
  // Names match regardless of case, and the merged item takes the fuller task and fills in a
  // missing name or day. Different names keep items apart, so the "BOB" entry joins Bob's and
  // leaves Alice's without a day. A blank name counts as absent and is filled with "Bo". Two
  // different days, Mon and Tue, also keep items apart.
  const std::pair<Items, Items> items[] = {
      {{{"Send the deck", "Alice", {}}, {"Send the deck to Bob", "alice", "Friday"}},
       {{"Send the deck to Bob", "Alice", "Friday"}}},
      {{{"Send the deck", "Alice", {}},
        {"Send the deck", "Bob", {}},
        {"send the deck", "BOB", "Mon"}},
       {{"Send the deck", "Alice", {}}, {"Send the deck", "Bob", "Mon"}}},
      {{{" Call Ana ", "   ", {}}, {"None", "x", {}}, {"Call Ana", "Bo", " "}},
       {{"Call Ana", "Bo", {}}}},
      {{{"Book the room", {}, "Mon"}, {"Book the room", {}, "Tue"}},
       {{"Book the room", {}, "Mon"}, {"Book the room", {}, "Tue"}}},
  };
  for (const auto& [input, merged] : items) EXPECT_EQ(merge_action_items(input), merged);
}

TEST(FoldSummaries, ClassicAndSectioned) {
  SummaryStructured first;
  first.tldr = "We agreed to ship on Friday.";
  first.decisions = {"Ship on Friday", "None"};
  first.open_questions = {"Ship on Friday"};
  SummaryStructured second;
  second.tldr = "We agreed to ship on Friday. Marketing starts Monday. No decisions were made.";
  second.decisions = {"We will ship on Friday", "Hire a designer"};
  second.action_items = {{"None", {}, {}}, {"Book", "Ana", {}}};
  const SummaryStructured folded = fold_structured_summaries({first, second});
  // The repeated sentence appears once, and "No decisions were made." is dropped as a placeholder.
  EXPECT_EQ(folded.tldr, "We agreed to ship on Friday. Marketing starts Monday.");
  EXPECT_EQ(folded.decisions, (Texts{"We will ship on Friday", "Hire a designer"}));
  // The same words were also a decision in this record; the lists are merged apart, so the
  // question stays.
  EXPECT_EQ(folded.open_questions, Texts{"Ship on Friday"});
  EXPECT_EQ(folded.action_items, (std::vector<ActionItem>{{"Book", "Ana", {}}}));
  EXPECT_EQ(fold_structured_summaries({}), SummaryStructured{});

  SummaryStructured cjk_a;
  cjk_a.tldr =
      "\xE6\xB1\xBA\xE5\xAE\x9A\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82";
  SummaryStructured cjk_b;
  cjk_b.tldr =
      "\xE6\x9D\xA5\xE9\x80\xB1\xE3\x83\xAA\xE3\x83\xAA\xE3\x83\xBC\xE3\x82\xB9\xE3\x80\x82";
  // Sentences are joined by a space even after a full-width stop, which by itself needs none.
  EXPECT_EQ(fold_structured_summaries({cjk_a, cjk_b}).tldr, cjk_a.tldr + " " + cjk_b.tldr);

  SectionedSummary one;
  one.exec_summary = "Fine.";
  one.sections = {{"Budget", true, {"Raise approved"}}, {"Risks", false, {"None"}}};
  SectionedSummary two;
  two.exec_summary = "Fine. ";
  two.sections = {{"budget:", false, {"Raise approved.", "Travel frozen"}},
                  {"Budget review", true, {"Q3"}}};
  two.action_items = {{"Send it", {}, {}}};
  const SectionedSummary merged = fold_sectioned_summaries({one, two});
  // "budget:" joins "Budget", whose bullets flag stays true although the later section says false.
  // "Risks" held just a placeholder and remains with no content, while "Budget review" is a
  // section of its own.
  const std::vector<Section> sections = {{"Budget", true, {"Raise approved", "Travel frozen"}},
                                         {"Risks", false, {}},
                                         {"Budget review", true, {"Q3"}}};
  EXPECT_EQ(merged.sections, sections);
  EXPECT_EQ(merged.exec_summary, "Fine.");
  EXPECT_EQ(merged.action_items, two.action_items);
}

}  // namespace
}  // namespace tamsu::summarize
