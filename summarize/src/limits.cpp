/*
 * Brings summary replies within fixed size limits, then checks them. The clip functions change a
 * record in place, shortening its lead text and dropping surplus action items and sections; the
 * validate functions change nothing and return the message of the first broken rule, or nullopt.
 * Sizes are counted in UTF-8 characters, not bytes. Clipping leaves over-long headings, tasks and
 * list entries as they are, so validation still rejects those. Plain and folded replies share one
 * path and differ in the function passed in to cut the lead text.
 */
#include "tamsu/summarize/limits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/summarize/fold.hpp"

namespace tamsu::summarize {
namespace {

constexpr std::string_view kTarget = "summarize::limits";
constexpr std::string_view kOverCap = "a string field exceeds the per-string cap";

// Strictly greater, so a text exactly at the cap passes.
bool over_cap(std::string_view text) { return common::utf8_length(text) > kStringFieldMaxChars; }

bool any_over_cap(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (over_cap(text)) return true;
  }
  return false;
}

// Where the last White_Space character of the text starts.
std::optional<std::size_t> last_white_space(std::string_view text) {
  std::optional<std::size_t> last;
  // Decodes forward from the start, because white space can be a multi-byte character and bytes
  // alone do not show where one begins. The result is a byte offset, ready for substr.
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    if (step.valid && common::is_white_space(step.code_point)) last = at;
    at += step.length;
  }
  return last;
}

using TextClip = std::string (*)(std::string_view);

// Clips `text` in place; gives the counts before and after when it did.
std::optional<std::pair<std::size_t, std::size_t>> clip_in_place(std::string& text,
                                                                 TextClip clip_text) {
  const std::size_t before = common::utf8_length(text);
  // A text exactly at the limit is left alone, and the caller then logs nothing.
  if (before <= kSummaryTextMaxChars) return std::nullopt;
  text = clip_text(text);
  // Counted again because a cut can land well below the limit: 1200 characters with the last full
  // stop at 950 give {1200, 950}.
  return std::pair{before, common::utf8_length(text)};
}

void clip_structured(SummaryStructured& record, TextClip clip_text) {
  if (auto counts = clip_in_place(record.tldr, clip_text)) {
    TAMSU_INFO(kTarget, "summary: tldr clipped from {} to {} chars", counts->first, counts->second);
  }
  // The size test matters: resize on a shorter list would pad it with empty items. The first items
  // are kept and the rest go without a log line.
  if (record.action_items.size() > kMaxActionItems) record.action_items.resize(kMaxActionItems);
}

void clip_sectioned(SectionedSummary& record, TextClip clip_text) {
  if (auto counts = clip_in_place(record.exec_summary, clip_text)) {
    TAMSU_INFO(kTarget, "analysis: exec_summary clipped from {} to {} chars", counts->first,
               counts->second);
  }
  if (record.action_items.size() > kMaxActionItems) record.action_items.resize(kMaxActionItems);
  if (record.sections.size() > kMaxSections) record.sections.resize(kMaxSections);
}

}  // namespace

// Cuts after the last sentence mark within the limit, else before the last white space, else at
// the limit itself. A mark wins over a later space: '.' at 950 and a space at 990 keep 950
// characters.
std::string clip_summary_text(std::string_view text) {
  std::string_view head = common::utf8_prefix(text, kSummaryTextMaxChars);
  // The head is a prefix, so equal byte sizes mean nothing was cut off.
  if (head.size() == text.size()) return std::string(text);
  // The marks are ASCII, so this byte search cannot hit the middle of a multi-byte character. The
  // point in "3.5" counts as a mark here.
  if (const std::size_t mark = head.find_last_of(".!?"); mark != std::string_view::npos) {
    head = head.substr(0, mark + 1);
  } else if (auto space = last_white_space(head)) {
    head = head.substr(0, *space);
  }
  // With spaces at 988, 989 and 990 the cut at the last one leaves 989 characters, and this trim
  // brings them to 987.
  return std::string(common::trim_white_space_end(head));
}

std::string clip_summary_sentences(std::string_view text) {
  if (common::utf8_length(text) <= kSummaryTextMaxChars) return std::string(text);
  std::string kept;
  std::size_t kept_chars = 0;
  for (const std::string& sentence : split_summary_sentences(text)) {
    // The joining space costs one character for each sentence but the first: 600 kept and 450 more
    // make 1051, over a limit of 1000.
    const std::size_t more = common::utf8_length(sentence) + (kept.empty() ? 0 : 1);
    // Stops rather than skips, so the result is an unbroken run of sentences from the start, even
    // if a shorter one further on would fit.
    if (kept_chars + more > kSummaryTextMaxChars) break;
    if (!kept.empty()) kept.push_back(' ');
    kept.append(sentence);
    kept_chars += more;
  }
  // A first sentence longer than the limit has no whole sentence to keep.
  if (kept.empty()) return clip_summary_text(text);
  return kept;
}

void clip_structured_reply(SummaryStructured& record) {
  clip_structured(record, clip_summary_text);
}

void clip_sectioned_reply(SectionedSummary& record) { clip_sectioned(record, clip_summary_text); }

void clip_folded_structured_reply(SummaryStructured& record) {
  clip_structured(record, clip_summary_sentences);
}

void clip_folded_sectioned_reply(SectionedSummary& record) {
  clip_sectioned(record, clip_summary_sentences);
}

bool summary_is_empty(const SummaryStructured& record) {
  // The lists count by size alone, while a lead of only white space counts as empty.
  return common::trim_white_space(record.tldr).empty() && record.action_items.empty() &&
         record.decisions.empty() && record.open_questions.empty() && record.key_topics.empty();
}

bool summary_is_empty(const SectionedSummary& record) {
  // The Markdown leaves out a section without a heading, content and all,
  // so only a headed one shows anything.
  const bool headed = std::ranges::any_of(record.sections, [](const Section& section) {
    return !common::trim_white_space(section.heading).empty();
  });
  return common::trim_white_space(record.exec_summary).empty() && !headed &&
         record.action_items.empty();
}

std::optional<std::string> validate_structured_reply(const SummaryStructured& record) {
  const std::size_t tldr_chars = common::utf8_length(record.tldr);
  // The checks run in a fixed order and the first failure is returned, so a record with both a
  // long tldr and too many items reports the tldr.
  if (tldr_chars > kSummaryTextMaxChars) {
    return fmt::format("tldr too long: {} > {}", tldr_chars, kSummaryTextMaxChars);
  }
  if (record.action_items.size() > kMaxActionItems) {
    return fmt::format("too many action items: {}", record.action_items.size());
  }
  for (const ActionItem& item : record.action_items) {
    // Only the task is measured; the owner and due texts have no cap here.
    if (over_cap(item.task)) return std::string(kOverCap);
  }
  if (any_over_cap(record.decisions) || any_over_cap(record.open_questions) ||
      any_over_cap(record.key_topics)) {
    return std::string(kOverCap);
  }
  // Comes last, so a record that breaks a size rule is reported for its size even when it is also
  // blank.
  if (summary_is_empty(record)) return std::string("summary is empty");
  return std::nullopt;
}

std::optional<std::string> validate_sectioned_reply(const SectionedSummary& record) {
  if (common::utf8_length(record.exec_summary) > kSummaryTextMaxChars) {
    return std::string("exec_summary too long");
  }
  if (record.sections.size() > kMaxSections) {
    return fmt::format("too many sections: {}", record.sections.size());
  }
  if (record.action_items.size() > kMaxActionItems) {
    return fmt::format("too many action items: {}", record.action_items.size());
  }
  for (const Section& section : record.sections) {
    // The cap applies to the heading and to each content entry on its own, not to their sum.
    if (over_cap(section.heading) || any_over_cap(section.content)) return std::string(kOverCap);
  }
  for (const ActionItem& item : record.action_items) {
    if (over_cap(item.task)) return std::string(kOverCap);
  }
  if (summary_is_empty(record)) return std::string("summary is empty");
  return std::nullopt;
}

}  // namespace tamsu::summarize
