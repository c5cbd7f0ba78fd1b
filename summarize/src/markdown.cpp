/*
 * Lays out summary records as Markdown and builds the session summary records that carry it. Both
 * renderers append to one string in a fixed order: title, lead, then the lists or sections, and
 * they share the function for action items. Each block ends with a blank line so that the next can
 * follow directly. Text is put on one line before it is placed, except for the entries of a
 * section without bullets.
 */
#include "tamsu/summarize/markdown.hpp"

#include <fmt/format.h>

#include "tamsu/common/lines.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::summarize {
namespace {

using common::trim_white_space;

// A model's text for one line of the layout (the lead, a heading, a list
// entry, an action item's parts): trimmed, its line breaks made spaces, so
// that it cannot open a heading, list or paragraph of its own.
std::string on_its_line(std::string_view text) {
  // Trims first, so that outer line breaks vanish instead of turning into spaces. Inner ones each
  // become a space: "We ship.\n\n## Decisions" gives "We ship.  ## Decisions".
  return common::on_one_line(trim_white_space(text));
}

// The meeting's title as the heading, on its one line.
void append_title(std::string& out, const std::optional<std::string>& title) {
  // Only a missing title leaves out the heading; an empty one still writes "# ". The title is not
  // trimmed.
  if (title) fmt::format_to(std::back_inserter(out), "# {}\n\n", common::on_one_line(*title));
}

void append_list(std::string& out, std::string_view heading,
                 const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  fmt::format_to(std::back_inserter(out), "## {}\n\n", heading);
  for (const std::string& entry : entries) {
    // A blank entry still gets its bullet, a bare "- ".
    fmt::format_to(std::back_inserter(out), "- {}\n", on_its_line(entry));
  }
  out.push_back('\n');
}

// The text on its line when it holds something.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A text of only white space is treated like a missing one, so no empty owner or due part is
  // written.
  std::string line = on_its_line(*text);
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

void render_action_items_markdown(std::string& out, const std::vector<ActionItem>& items) {
  if (items.empty()) return;
  out.append("## Action items\n\n");
  for (const ActionItem& item : items) {
    // The line stays open until the owner and due parts have been added. Either may be missing: an
    // item with only a due text gives "- Do it (due x)".
    fmt::format_to(std::back_inserter(out), "- {}", on_its_line(item.task));
    if (auto owner = present(item.owner)) {
      fmt::format_to(std::back_inserter(out), " \u2014 _{}_", *owner);
    }
    if (auto due = present(item.due)) fmt::format_to(std::back_inserter(out), " (due {})", *due);
    out.push_back('\n');
  }
  out.push_back('\n');
}

std::string render_classic_markdown(const SummaryStructured& record,
                                    const std::optional<std::string>& title) {
  std::string out;
  append_title(out, title);
  // Written even for an empty tldr, so the lead line is always there, unlike the lists below,
  // which vanish when empty.
  fmt::format_to(std::back_inserter(out), "**TL;DR.** {}\n\n", on_its_line(record.tldr));
  render_action_items_markdown(out, record.action_items);
  append_list(out, "Decisions", record.decisions);
  append_list(out, "Open questions", record.open_questions);
  append_list(out, "Key topics", record.key_topics);
  return out;
}

std::string render_sectioned_markdown(const SectionedSummary& record,
                                      const std::optional<std::string>& title) {
  std::string out;
  append_title(out, title);
  fmt::format_to(std::back_inserter(out), "**Summary.** {}\n\n", on_its_line(record.exec_summary));
  for (const Section& section : record.sections) {
    const std::string heading = on_its_line(section.heading);
    // Drops the content along with the heading; summary_is_empty counts sections by the same rule.
    if (heading.empty()) continue;
    fmt::format_to(std::back_inserter(out), "## {}\n\n", heading);
    for (const std::string& entry : section.content) {
      const std::string_view text = trim_white_space(entry);
      // Blank entries are skipped here, whereas append_list keeps them.
      if (text.empty()) continue;
      // A paragraph keeps its own line breaks; a bullet is one line.
      if (section.bullets) {
        fmt::format_to(std::back_inserter(out), "- {}\n", common::on_one_line(text));
      } else {
        fmt::format_to(std::back_inserter(out), "{}\n\n", text);
      }
    }
    // Closes a bullet list with its blank line. After paragraphs, which already end in one, it
    // adds a further newline.
    out.push_back('\n');
  }
  render_action_items_markdown(out, record.action_items);
  return out;
}

SummaryStructured sectioned_to_structured(const SectionedSummary& record) {
  SummaryStructured structured;
  // Copied as it stands, without trimming. The sections have no counterpart in the result, so
  // decisions, open questions and key topics stay empty.
  structured.tldr = record.exec_summary;
  structured.action_items = record.action_items;
  return structured;
}

records::SessionSummary new_session_summary(const SummaryOrigin& origin,
                                            SummaryStructured structured, std::string markdown) {
  records::SessionSummary summary;
  summary.v = records::kSummaryVersion;
  summary.session_id = origin.session_id;
  summary.generated_at_unix_seconds = origin.generated_at_unix_seconds;
  summary.produced_by = records::ProducedBy{"", origin.provider, origin.model};
  // Both arguments are taken by value and moved on, so a caller that is done with them can move
  // them in without a copy.
  summary.structured = std::move(structured);
  summary.markdown = std::move(markdown);
  summary.source_inputs_hash = origin.source_inputs_hash;
  return summary;
}

records::SessionSummary summary_from_user_edit(std::string_view session_id,
                                               std::string_view provider, std::string_view markdown,
                                               std::int64_t generated_at_unix_seconds) {
  records::SessionSummary summary;
  summary.v = records::kSummaryVersion;
  summary.session_id = std::string(session_id);
  summary.generated_at_unix_seconds = generated_at_unix_seconds;
  summary.produced_by = records::ProducedBy{"", std::string(provider), ""};
  summary.markdown = std::string(markdown);
  // Marks the Markdown as the user's own text. It is not parsed, so the structured part keeps its
  // defaults, and no source hash is set.
  summary.user_edited = true;
  return summary;
}

}  // namespace tamsu::summarize
