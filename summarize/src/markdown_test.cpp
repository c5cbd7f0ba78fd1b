/*
 * Compares whole rendered strings, so every blank line and space in the layout is fixed by these
 * tests. They cover the classic and sectioned layouts, the handling of line breaks inside texts,
 * and the record built from a user's edit. A change to the layout needs the expected strings
 * changed with it.
 */
#include "tamsu/summarize/markdown.hpp"

#include <gtest/gtest.h>

namespace tamsu::summarize {
namespace {

TEST(SummaryMarkdown, Classic) {
  SummaryStructured record;
  record.tldr = "  We ship Friday. ";
  // The first item has all three parts and shows the owner trimmed. The second has a blank owner
  // and no due text, so only its task is printed.
  record.action_items = {{"Send the deck", " Ana ", "Mon"}, {" Book room ", "  ", {}}};
  // The blank decision still comes out as a bare bullet. Open questions are left unset, so their
  // heading must not appear.
  record.decisions = {"Ship", "  "};
  record.key_topics = {"Pricing"};
  EXPECT_EQ(render_classic_markdown(record, "Weekly"),
            "# Weekly\n\n"
            "**TL;DR.** We ship Friday.\n\n"
            "## Action items\n\n"
            "- Send the deck \u2014 _Ana_ (due Mon)\n"
            "- Book room\n\n"
            "## Decisions\n\n- Ship\n- \n\n"
            "## Key topics\n\n- Pricing\n\n");
  EXPECT_EQ(render_classic_markdown(SummaryStructured{}, std::nullopt), "**TL;DR.** \n\n");
  // An empty title is still a title, so its heading is written; the line above passes none and
  // gets no heading.
  EXPECT_EQ(render_classic_markdown(SummaryStructured{}, ""), "# \n\n**TL;DR.** \n\n");
  // A title that holds a line break stays the heading: it cannot start a
  // section of its own.
  EXPECT_EQ(render_classic_markdown(SummaryStructured{}, "Plan\r\n## Decisions\n- Fake"),
            "# Plan ## Decisions - Fake\n\n**TL;DR.** \n\n");
  // Two line breaks give two spaces, while the "\r\n" above gives a single one.
  EXPECT_EQ(render_sectioned_markdown(SectionedSummary{}, "Plan\n\n## Fake"),
            "# Plan  ## Fake\n\n**Summary.** \n\n");
}

TEST(SummaryMarkdown, Sectioned) {
  SectionedSummary record;
  record.exec_summary = "Overview ";
  // Four cases: a blank bullet is dropped, a blank heading hides its content, entries without
  // bullets become paragraphs, and a heading without content is still printed.
  record.sections = {{"Plan", true, {"a", " ", "b"}},
                     {"  ", true, {"hidden"}},
                     {"Story", false, {"First.", "Second."}},
                     {"Empty", true, {}}};
  record.action_items = {{"Do it", {}, "x"}};
  // "Second." is followed by three newlines: two end the paragraph and one closes the section. "##
  // Empty" has two from its heading and the same closing one.
  EXPECT_EQ(render_sectioned_markdown(record, std::nullopt),
            "**Summary.** Overview\n\n"
            "## Plan\n\n- a\n- b\n\n"
            "## Story\n\nFirst.\n\nSecond.\n\n\n"
            "## Empty\n\n\n"
            "## Action items\n\n- Do it (due x)\n\n");

  const SummaryStructured derived = sectioned_to_structured(record);
  // The trailing space survives, because the conversion copies the text and leaves trimming to the
  // renderers.
  EXPECT_EQ(derived.tldr, "Overview ");
  EXPECT_EQ(derived.action_items, record.action_items);
  EXPECT_TRUE(derived.decisions.empty() && derived.open_questions.empty() &&
              derived.key_topics.empty());
}

// A model's text that holds line breaks stays on the line the layout gives
// it: a TL;DR, a heading, a list entry or an action item cannot open a
// section, a list or a paragraph of its own, and an owner stays beside its
// task.
TEST(SummaryMarkdown, ModelLineBreaksStayOnTheirLine) {
  SummaryStructured classic;
  classic.tldr = "We ship.\n\n## Decisions\n- Nothing";
  // Line breaks in all three parts of an item; the owner and due text must still end up beside the
  // task.
  classic.action_items = {{"Send the deck\nto Bob", "Ana\r\nLee", "Fri\n## Key topics"}};
  classic.decisions = {"Ship\n## Open questions\n- fake"};
  EXPECT_EQ(render_classic_markdown(classic, std::nullopt),
            "**TL;DR.** We ship.  ## Decisions - Nothing\n\n"
            "## Action items\n\n"
            "- Send the deck to Bob \u2014 _Ana Lee_ (due Fri ## Key topics)\n\n"
            "## Decisions\n\n- Ship ## Open questions - fake\n\n");

  SectionedSummary sectioned;
  sectioned.exec_summary = "Overview\n# Fake";
  // The heading and the first bullet each try to start a new block and must stay on one line.
  sectioned.sections = {{"Plan\n## Other", true, {"a\n- b", "c"}},
                        // A paragraph keeps its own line breaks.
                        {"Story", false, {"First line\nsame paragraph."}}};
  EXPECT_EQ(render_sectioned_markdown(sectioned, std::nullopt),
            "**Summary.** Overview # Fake\n\n"
            "## Plan ## Other\n\n- a - b\n- c\n\n"
            "## Story\n\nFirst line\nsame paragraph.\n\n\n");
}

TEST(SummaryRecords, FromAUserEdit) {
  const records::SessionSummary summary = summary_from_user_edit("s1", "user", "# Mine\n", 77);
  EXPECT_EQ(summary.v, 2u);
  EXPECT_EQ(summary.session_id, "s1");
  EXPECT_EQ(summary.generated_at_unix_seconds, 77);
  EXPECT_EQ(summary.produced_by, (records::ProducedBy{"", "user", ""}));
  EXPECT_EQ(summary.markdown, "# Mine\n");
  EXPECT_TRUE(summary.user_edited);
  // The heading in the edited Markdown is not read back into structured data.
  EXPECT_EQ(summary.structured, SummaryStructured{});
  // A user's edit carries no hash of source inputs.
  EXPECT_FALSE(summary.source_inputs_hash);
  EXPECT_FALSE(summary.language);
  EXPECT_TRUE(summary.chapters.empty() && summary.skipped.empty());
}

}  // namespace
}  // namespace tamsu::summarize
