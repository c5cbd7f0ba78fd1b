// Folding the partial summaries of a windowed run into one, without asking a
// model. Neighbouring windows repeat each other in other words, and windows
// with nothing to report fill their lists with phrases that only say so
// ("None", "No action items."): the merges drop such placeholders and keep
// one entry per group of similar ones, the richer wording winning.
//
//   SummaryStructured whole = summarize::fold_structured_summaries(partials);
//
// Texts compare by their comparison form (NFC, lower-cased, letters and
// digits separated by single spaces) and their token sets (words, or
// character pairs in scripts written without spaces); two texts are similar
// when one token set holds the other or they share at least 0.6 of their
// union. The caller clips and validates the folded record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tamsu/summarize/reply.hpp"

namespace tamsu::summarize {

SummaryStructured fold_structured_summaries(const std::vector<SummaryStructured>& partials);
SectionedSummary fold_sectioned_summaries(const std::vector<SectionedSummary>& partials);

// Sentences end at '.', '!' or '?' followed by white space (which is
// dropped), or at once at U+3002, U+FF01 and U+FF1F; each is trimmed and
// empty ones are dropped.
std::vector<std::string> split_summary_sentences(std::string_view text);

// The comparison form: NFC, each character lower-cased on its own (full
// mapping, no context rules), runs of anything but letters and digits as
// single spaces, none at either end.
std::string normalize_phrase(std::string_view text);
// A phrase that only says there is nothing ("N/A", "No action items.",
// "There were no specific decisions"); the text comes trimmed.
bool is_placeholder_phrase(std::string_view text);
// The distinct words of the comparison form; a word holding a character of a
// script written without spaces gives its character pairs instead. Sorted.
std::vector<std::string> phrase_tokens(std::string_view text);
bool phrases_similar(std::string_view a, std::string_view b);

// Trimmed entries without placeholders, one per group of similar entries in
// the order each group first appeared; a later entry with more tokens takes
// the earlier one's place.
std::vector<std::string> merge_phrase_list(const std::vector<std::string>& entries);
// The same for action items; an item whose owner or due date contradicts a
// similar one's is kept apart, and a missing owner or due date is taken
// from the item merged in.
std::vector<ActionItem> merge_action_items(const std::vector<ActionItem>& items);

}  // namespace tamsu::summarize
