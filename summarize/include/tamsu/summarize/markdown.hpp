// The Markdown a user reads and edits for a summary, and the summary
// record it is stored in.
//
//   std::string md = summarize::render_classic_markdown(record, request.title);
//   records::SessionSummary summary = summarize::new_session_summary(
//       {request.session_id, provider, model, now_unix, hash}, record, md);
//
// Classic: "# title", "**TL;DR.** …", the action items, then decisions, open
// questions and key topics as dash lists. Sectioned: "**Summary.** …", one
// "## heading" per section (bullets or paragraphs), then the action items.
// An action item reads "- task — _owner_ (due date)". The title, the lead,
// a heading, a list entry and an action item each stay on their one line
// whatever line breaks the text holds; a paragraph keeps its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/reply.hpp"

namespace tamsu::summarize {

std::string render_classic_markdown(const SummaryStructured& record,
                                    const std::optional<std::string>& title);
std::string render_sectioned_markdown(const SectionedSummary& record,
                                      const std::optional<std::string>& title);
// Appends "## Action items" and one line per item; nothing for no items.
void render_action_items_markdown(std::string& out, const std::vector<ActionItem>& items);

// The classic body stored with a sectioned summary: the executive summary
// as `tldr` and the action items; the sections live only in the Markdown.
SummaryStructured sectioned_to_structured(const SectionedSummary& record);

// Who made a summary, and when.
struct SummaryOrigin {
  std::string session_id;
  std::string provider;
  std::string model;
  std::int64_t generated_at_unix_seconds = 0;
  std::optional<std::string> source_inputs_hash;
};

// A fresh `v` 2 record: empty device, chapters, skipped windows, language.
records::SessionSummary new_session_summary(const SummaryOrigin& origin,
                                            SummaryStructured structured, std::string markdown);

// A summary a user wrote (provider "user") or that came with an imported
// session ("import"): the Markdown alone, with an empty body.
records::SessionSummary summary_from_user_edit(std::string_view session_id,
                                               std::string_view provider, std::string_view markdown,
                                               std::int64_t generated_at_unix_seconds);

}  // namespace tamsu::summarize
