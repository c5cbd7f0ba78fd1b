/*
 * Checks clipping and validation with generated texts whose marks sit at known positions, so the
 * expected lengths can be read from the inputs. The expectations fix the limits at 1000 characters
 * of lead text, 50 action items and 12 sections. Clipping is tested first on bare strings and then
 * on whole records with captured log lines; validation is tested one broken rule at a time.
 */
#include "tamsu/summarize/limits.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/capture.hpp"

namespace tamsu::summarize {
namespace {

// `length` characters of 'a' (and multi-byte 'é' every tenth, so counts are
// of characters), with `marks` placed at 1-based positions.
std::string text_of(std::size_t length, std::vector<std::pair<std::size_t, char>> marks = {}) {
  std::string out;
  for (std::size_t i = 1; i <= length; ++i) {
    char mark = 0;
    for (const auto& [at, c] : marks) {
      if (at == i) mark = c;
    }
    // Zero means no mark was asked for. A mark at a tenth position, such as 950, takes the place
    // of the two-byte letter, so the length in characters stays the same.
    if (mark) {
      out.push_back(mark);
    } else if (i % 10 == 0) {
      // Two bytes for one character: text_of(1000) holds 1100 bytes, so code that counted bytes
      // would wrongly cut it.
      out.append("\xC3\xA9");
    } else {
      out.push_back('a');
    }
  }
  return out;
}

TEST(ClipSummaryText, CutsAtTheLastMarkThenSpace) {
  struct Case {
    std::string text;
    std::size_t kept;
  };
  // In order: a mark beats a later space; a lone space is dropped; a run of spaces is trimmed
  // away; no mark or space means a cut at the limit; a text of exactly 1000 stays whole despite
  // its early mark; a point inside a number counts as a mark; a mark at 1001 lies past the limit,
  // so the one at 700 is used.
  const Case cases[] = {
      {text_of(1200, {{950, '.'}, {990, ' '}}), 950},
      {text_of(1200, {{990, ' '}}), 989},
      {text_of(1200, {{988, ' '}, {989, ' '}, {990, ' '}}), 987},
      {text_of(1500), 1000},
      {text_of(1000, {{10, '.'}}), 1000},
      {text_of(1200, {{500, '3'}, {501, '.'}, {502, '5'}}), 501},
      {text_of(1200, {{700, '!'}, {1001, '.'}}), 700},
  };
  for (const Case& c : cases) {
    const std::string clipped = clip_summary_text(c.text);
    EXPECT_EQ(common::utf8_length(clipped), c.kept);
    // The length alone would not show that the kept characters are the opening ones.
    EXPECT_TRUE(c.text.starts_with(clipped));
  }
}

// Whole sentences of a fold: "3.5" ends none, a first sentence over the
// limit is cut as a reply's text is.
TEST(ClipSummaryText, FoldedTextKeepsWholeSentences) {
  const std::string first = text_of(600, {{300, '3'}, {301, '.'}, {302, '5'}, {600, '.'}});
  // Joined, the two sentences take 1051 characters, so the second is dropped. If "3." ended a
  // sentence, 600 + 1 + 201 characters would fit and the result would be longer than `first`.
  const std::string second = text_of(450, {{200, '3'}, {201, '.'}, {202, '5'}, {450, '.'}});
  EXPECT_EQ(clip_summary_sentences(first + " " + second), first);
  EXPECT_EQ(clip_summary_sentences(first), first);
  // The first sentence alone passes the limit, so the fallback applies and cuts after the point at
  // 501.
  const std::string long_one = text_of(1200, {{500, '3'}, {501, '.'}, {502, '5'}});
  EXPECT_EQ(clip_summary_sentences(long_one), clip_summary_text(long_one));
  // The short opening sentence ends in a mark that is not ASCII. The 1100 characters after it do
  // not fit, so the opening is all that is kept.
  const std::string eastern = std::string("\xE6\xB1\xBA\xE3\x80\x82 ") + text_of(1100);
  EXPECT_EQ(clip_summary_sentences(eastern), "\xE6\xB1\xBA\xE3\x80\x82");
}

TEST(ClipReply, LogsOnlyTheSummaryText) {
  log::Capture capture;
  SummaryStructured record;
  record.tldr = text_of(1200, {{950, '.'}});
  record.action_items.resize(51, ActionItem{"t", {}, {}});
  clip_structured_reply(record);
  EXPECT_EQ(common::utf8_length(record.tldr), 950u);
  EXPECT_EQ(record.action_items.size(), 50u);
  EXPECT_EQ(capture.count("summary: tldr clipped from 1200 to 950 chars"), 1);
  // A clipped record passes validation; the returned optional holds no message.
  EXPECT_FALSE(validate_structured_reply(record));

  SummaryStructured exact;
  exact.tldr = text_of(1000);
  clip_structured_reply(exact);
  EXPECT_EQ(exact.tldr, text_of(1000));

  SectionedSummary sectioned;
  sectioned.exec_summary = text_of(1100, {{400, '?'}});
  sectioned.sections.resize(13, Section{"h", true, {}});
  clip_sectioned_reply(sectioned);
  EXPECT_EQ(sectioned.sections.size(), 12u);
  EXPECT_EQ(common::utf8_length(sectioned.exec_summary), 400u);
  EXPECT_EQ(capture.count("analysis: exec_summary clipped from 1100 to 400 chars"), 1);
  // One line for each shortened text. The dropped action items and sections, and the text of
  // exactly 1000 characters, add none.
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(ValidateReply, FirstViolationInOrder) {
  // Starts from a valid record, so each case fails only through what `change` does to it.
  auto structured = [](auto change) {
    SummaryStructured record;
    record.tldr = "ok";
    change(record);
    return validate_structured_reply(record);
  };
  EXPECT_EQ(structured([](SummaryStructured&) {}), std::nullopt);
  // Breaks two rules at once to show that the text is checked before the item count.
  EXPECT_EQ(structured([](SummaryStructured& r) {
              r.tldr = text_of(1100);
              r.action_items.resize(60, ActionItem{"t", {}, {}});
            }),
            "tldr too long: 1100 > 1000");
  EXPECT_EQ(structured([](SummaryStructured& r) { r.action_items.resize(51); }),
            "too many action items: 51");
  EXPECT_EQ(structured([](SummaryStructured& r) { r.key_topics = {text_of(2001)}; }),
            "a string field exceeds the per-string cap");
  EXPECT_EQ(structured([](SummaryStructured& r) { r.decisions = {text_of(2001)}; }),
            "a string field exceeds the per-string cap");
  // Owner and due may be any length; only the task is held to the cap.
  EXPECT_EQ(structured([](SummaryStructured& r) {
              r.action_items = {{"t", text_of(3000), text_of(3000)}};
            }),
            std::nullopt);
  EXPECT_EQ(structured([](SummaryStructured& r) { r.tldr = " \n"; }), "summary is empty");
  EXPECT_EQ(structured([](SummaryStructured& r) {
              r.tldr = "";
              r.action_items = {{"t", {}, {}}};
            }),
            std::nullopt);

  // Starts from an empty record, unlike the helper above, so a case that should pass has to add
  // something itself.
  auto sectioned = [](auto change) {
    SectionedSummary record;
    change(record);
    return validate_sectioned_reply(record);
  };
  EXPECT_EQ(sectioned([](SectionedSummary&) {}), "summary is empty");
  // A heading is enough, even with no content under it.
  EXPECT_EQ(sectioned([](SectionedSummary& r) {
              r.sections = {{"Heading", true, {}}};
            }),
            std::nullopt);
  // The Markdown leaves out a section without a heading, content and all.
  EXPECT_EQ(sectioned([](SectionedSummary& r) {
              r.sections = {{" ", true, {"Ship on Friday"}}, {"", false, {"Hire"}}};
            }),
            "summary is empty");
  EXPECT_EQ(sectioned([](SectionedSummary& r) {
              r.sections = {{"", true, {"Ship on Friday"}}};
              r.action_items = {{"t", {}, {}}};
            }),
            std::nullopt);
  EXPECT_EQ(sectioned([](SectionedSummary& r) { r.exec_summary = text_of(1001); }),
            "exec_summary too long");
  // Thirteen sections without headings would also count as an empty summary; the section count is
  // checked first.
  EXPECT_EQ(sectioned([](SectionedSummary& r) { r.sections.resize(13); }), "too many sections: 13");
  EXPECT_EQ(sectioned([](SectionedSummary& r) { r.action_items.resize(51); }),
            "too many action items: 51");
  EXPECT_EQ(sectioned([](SectionedSummary& r) {
              r.sections = {{"h", true, {text_of(2001)}}};
            }),
            "a string field exceeds the per-string cap");
}

}  // namespace
}  // namespace tamsu::summarize
