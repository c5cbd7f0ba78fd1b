// The sizes a summary reply must keep, and the two steps that hold them:
// clipping brings a record within the counts and the short summary's length
// without asking anyone; validation names the first limit a record still
// breaks, or that it is empty. Lengths are characters, never bytes.
//
//   clip_structured_reply(record);
//   if (auto broken = validate_structured_reply(record)) ... ask once more quoting *broken
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/records/summary.hpp"
#include "tamsu/summarize/reply.hpp"

namespace tamsu::summarize {

// `tldr` and `exec_summary`.
inline constexpr std::size_t kSummaryTextMaxChars = 1000;
// Every other text of a reply; the reading already cuts to it.
inline constexpr std::size_t kStringFieldMaxChars = records::kSummaryTextLimit;
inline constexpr std::size_t kMaxActionItems = 50;
inline constexpr std::size_t kMaxSections = 12;

// At most 1000 characters: cut after the last '.', '!' or '?' of the first
// 1000, else before their last white space, else at 1000; then trimmed at
// the end. A text within the limit comes back unchanged.
std::string clip_summary_text(std::string_view text);

// The short summary of a folded record, whose sentences the fold knows
// (`split_summary_sentences`): the whole sentences that fit in 1000
// characters, so that no cut falls inside one at the full stop of a number
// or an abbreviation ("rose 3.5 percent" is not kept as "rose 3."). A first
// sentence over the limit is clipped as `clip_summary_text` does.
std::string clip_summary_sentences(std::string_view text);

// Shortens `tldr` (logging the counts) and keeps the first 50 action items.
void clip_structured_reply(SummaryStructured& record);
// Shortens `exec_summary` (logging the counts), keeps the first 50 action
// items and the first 12 sections.
void clip_sectioned_reply(SectionedSummary& record);

// The same for the record a fold merged, its short summary clipped with
// `clip_summary_sentences`.
void clip_folded_structured_reply(SummaryStructured& record);
void clip_folded_sectioned_reply(SectionedSummary& record);

// None when the record passes, else the first violation's message.
// Nothing in it: a blank tldr / exec_summary and every list empty (a
// section with a heading counts even when its content is empty; one
// without a heading, which the Markdown leaves out, does not).
bool summary_is_empty(const SummaryStructured& record);
bool summary_is_empty(const SectionedSummary& record);
std::optional<std::string> validate_structured_reply(const SummaryStructured& record);
std::optional<std::string> validate_sectioned_reply(const SectionedSummary& record);

}  // namespace tamsu::summarize
