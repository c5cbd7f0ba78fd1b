#include "tamsu/summarize/markdown.hpp"

#include <gtest/gtest.h>

namespace tamsu::summarize {
namespace {

TEST(SummaryMarkdown, Classic) {
  SummaryStructured record;
  record.tldr = "  We ship Friday. ";
  record.action_items = {{"Send the deck", " Ana ", "Mon"}, {" Book room ", "  ", {}}};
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
  EXPECT_EQ(render_classic_markdown(SummaryStructured{}, ""), "# \n\n**TL;DR.** \n\n");
  // A title that holds a line break stays the heading: it cannot start a
  // section of its own.
  EXPECT_EQ(render_classic_markdown(SummaryStructured{}, "Plan\r\n## Decisions\n- Fake"),
            "# Plan ## Decisions - Fake\n\n**TL;DR.** \n\n");
  EXPECT_EQ(render_sectioned_markdown(SectionedSummary{}, "Plan\n\n## Fake"),
            "# Plan  ## Fake\n\n**Summary.** \n\n");
}

TEST(SummaryMarkdown, Sectioned) {
  SectionedSummary record;
  record.exec_summary = "Overview ";
  record.sections = {{"Plan", true, {"a", " ", "b"}},
                     {"  ", true, {"hidden"}},
                     {"Story", false, {"First.", "Second."}},
                     {"Empty", true, {}}};
  record.action_items = {{"Do it", {}, "x"}};
  EXPECT_EQ(render_sectioned_markdown(record, std::nullopt),
            "**Summary.** Overview\n\n"
            "## Plan\n\n- a\n- b\n\n"
            "## Story\n\nFirst.\n\nSecond.\n\n\n"
            "## Empty\n\n\n"
            "## Action items\n\n- Do it (due x)\n\n");

  const SummaryStructured derived = sectioned_to_structured(record);
  EXPECT_EQ(derived.tldr, "Overview ");
  EXPECT_EQ(derived.action_items, record.action_items);
  EXPECT_TRUE(derived.decisions.empty() && derived.open_questions.empty() &&
              derived.key_topics.empty());
}

TEST(SummaryRecords, FromAUserEdit) {
  const records::SessionSummary summary = summary_from_user_edit("s1", "user", "# Mine\n", 77);
  EXPECT_EQ(summary.v, 2u);
  EXPECT_EQ(summary.session_id, "s1");
  EXPECT_EQ(summary.generated_at_unix_seconds, 77);
  EXPECT_EQ(summary.produced_by, (records::ProducedBy{"", "user", ""}));
  EXPECT_EQ(summary.markdown, "# Mine\n");
  EXPECT_TRUE(summary.user_edited);
  EXPECT_EQ(summary.structured, SummaryStructured{});
  EXPECT_FALSE(summary.source_inputs_hash);
  EXPECT_FALSE(summary.language);
  EXPECT_TRUE(summary.chapters.empty() && summary.skipped.empty());
}

}  // namespace
}  // namespace tamsu::summarize
