/*
 * Turns vocabulary text and hint lists into terms that are distinct apart from case; DistinctTerms
 * does the collecting, and the free functions feed it and take the result.
 */
#include "tamsu/transcript/vocabulary.hpp"

#include "tamsu/common/utf8.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {

// Repeats are found by the lower-cased term, but the first spelling is the one stored: "Kiwi,
// kiwi" keeps "Kiwi".
void DistinctTerms::add(std::string_view term) {
  term = common::trim_white_space(term);
  if (term.empty()) return;
  if (seen_.insert(lower_case(term)).second) terms_.emplace_back(term);
}

void DistinctTerms::add_vocabulary(std::string_view vocabulary) {
  std::size_t start = 0;
  // After a separator at the very end, start equals the size; the empty rest is then dropped by
  // add.
  while (start <= vocabulary.size()) {
    const std::size_t end = vocabulary.find_first_of(",\n", start);
    add(vocabulary.substr(start,
                          end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::vector<std::string> split_vocabulary_terms(std::string_view text) {
  DistinctTerms terms;
  terms.add_vocabulary(text);
  return terms.take();
}

std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists) {
  DistinctTerms terms;
  for (const std::vector<std::string>& list : lists) {
    for (const std::string& term : list) terms.add(term);
  }
  return terms.take();
}

std::optional<std::string> normalize_vocabulary_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  // Trimmed first, so blanks in front do not count towards the limit.
  return std::string(common::utf8_prefix(trimmed, kVocabularyMaxChars));
}

}  // namespace tamsu::transcript
