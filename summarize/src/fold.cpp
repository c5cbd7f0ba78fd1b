/*
 * Folds the records of a windowed run into one, for both reply layouts. Each fold first gathers
 * the partials' entries in order and then merges them in a single pass, so repeats are found
 * across windows as well as within one. Short summaries are split into sentences, merged like any
 * other list of phrases and joined again. With no partials the result is an empty record.
 */
#include "tamsu/summarize/fold.hpp"

#include "tamsu/common/utf8.hpp"

namespace tamsu::summarize {
namespace {

// Merged sentences of every partial's short summary, joined by spaces.
template <class Partial, class Text>
std::string fold_summary_text(const std::vector<Partial>& partials, Text text_of) {
  std::vector<std::string> sentences;
  for (const Partial& partial : partials) {
    // The split returns strings of its own, so they can be moved out and do not depend on the
    // temporary text that text_of returns.
    for (std::string& sentence : split_summary_sentences(text_of(partial))) {
      sentences.push_back(std::move(sentence));
    }
  }
  std::string out;
  for (const std::string& sentence : merge_phrase_list(sentences)) {
    if (!out.empty()) out.push_back(' ');
    out.append(sentence);
  }
  return out;
}

template <class Partial>
std::vector<ActionItem> fold_action_items(const std::vector<Partial>& partials) {
  std::vector<ActionItem> items;
  for (const Partial& partial : partials) {
    items.insert(items.end(), partial.action_items.begin(), partial.action_items.end());
  }
  return merge_action_items(items);
}

// Called once per list, so a phrase found both among the decisions and among the open questions
// stays in both.
std::vector<std::string> fold_list(const std::vector<SummaryStructured>& partials,
                                   std::vector<std::string> SummaryStructured::*list) {
  std::vector<std::string> entries;
  for (const SummaryStructured& partial : partials) {
    const std::vector<std::string>& own = partial.*list;
    entries.insert(entries.end(), own.begin(), own.end());
  }
  return merge_phrase_list(entries);
}

}  // namespace

std::vector<std::string> split_summary_sentences(std::string_view text) {
  text = common::trim_white_space(text);
  std::vector<std::string> sentences;
  std::size_t piece_start = 0;
  auto close = [&](std::size_t end) {
    const std::string_view piece =
        common::trim_white_space(text.substr(piece_start, end - piece_start));
    if (!piece.empty()) sentences.emplace_back(piece);
  };
  // Set while the last character read was a Latin end mark. The sentence closes only if white
  // space follows: "2.5" and "(done.)" stay whole, and in "Wait... what?" the third dot is the one
  // that counts.
  bool ending = false;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    const char32_t c = step.valid ? step.code_point : common::kReplacementCharacter;
    if (ending && step.valid && common::is_white_space(c)) {
      // The one white-space character after the mark goes with the break.
      close(at);
      at += step.length;
      piece_start = at;
      ending = false;
      continue;
    }
    ending = false;
    at += step.length;
    if (c == '.' || c == '!' || c == '?') {
      // The full-width marks close a sentence at once, as Chinese and Japanese text puts no space
      // after them.
      ending = true;
    } else if (c == 0x3002 || c == 0xFF01 || c == 0xFF1F) {
      close(at);
      piece_start = at;
    }
  }
  close(text.size());
  return sentences;
}

SummaryStructured fold_structured_summaries(const std::vector<SummaryStructured>& partials) {
  SummaryStructured out;
  out.tldr = fold_summary_text(partials, [](const SummaryStructured& p) { return p.tldr; });
  out.action_items = fold_action_items(partials);
  out.decisions = fold_list(partials, &SummaryStructured::decisions);
  out.open_questions = fold_list(partials, &SummaryStructured::open_questions);
  out.key_topics = fold_list(partials, &SummaryStructured::key_topics);
  return out;
}

SectionedSummary fold_sectioned_summaries(const std::vector<SectionedSummary>& partials) {
  SectionedSummary out;
  // Headings match by equal comparison form only: "Budget" and "budget:"
  // are one section, "Budget review" another.
  std::vector<std::string> forms;
  for (const SectionedSummary& partial : partials) {
    for (const Section& section : partial.sections) {
      std::string form = normalize_phrase(section.heading);
      std::size_t index = 0;
      while (index < forms.size() && forms[index] != form) ++index;
      if (index == forms.size()) {
        forms.push_back(std::move(form));
        // The first section with a heading sets its wording, its place and its bullets flag; later
        // matches add content only.
        out.sections.push_back(section);
        continue;
      }
      std::vector<std::string>& content = out.sections[index].content;
      content.insert(content.end(), section.content.begin(), section.content.end());
    }
  }
  // Merged once the partials are all in. A section whose content was nothing but placeholders
  // stays, with an empty list.
  for (Section& section : out.sections) section.content = merge_phrase_list(section.content);
  out.exec_summary =
      fold_summary_text(partials, [](const SectionedSummary& p) { return p.exec_summary; });
  out.action_items = fold_action_items(partials);
  return out;
}

}  // namespace tamsu::summarize
