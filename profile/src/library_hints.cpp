/*
 * Turns vocabulary text, tags and ready lists into flat lists of hint terms, trimmed and without
 * blanks or repeats. All three functions pass their terms through `add_distinct` with a set of
 * lower-case forms that lives for one call, so order and spelling follow the first appearance.
 */
#include "tamsu/profile/library_hints.hpp"

#include <algorithm>
#include <set>

namespace tamsu::profile {
namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Only ASCII letters are folded, so "É" and "é" remain two different terms.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Keeps `term` when its lower-case form is new.
void add_distinct(std::vector<std::string>& out, std::set<std::string>& seen,
                  std::string_view term) {
  term = trim(term);
  if (term.empty()) return;
  // The set holds the folded form and the list the original: after "Alpha", a later "ALPHA" is
  // dropped and "Alpha" stays.
  if (seen.insert(lower(term)).second) out.emplace_back(term);
}

}  // namespace

std::vector<std::string> split_vocabulary_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  std::size_t start = 0;
  // `start` may equal the size: for "a," the second pass begins at 2, where `substr` is still
  // valid and gives an empty piece, which is dropped.
  while (start <= text.size()) {
    const auto end = text.find_first_of(",\n", start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    add_distinct(terms, seen, piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return terms;
}

std::vector<std::string> tag_vocabulary_terms(const std::vector<records::Tag>& tags,
                                              const std::vector<std::string>& tag_ids) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const std::string& id : tag_ids) {
    // The first tag with the id is taken. Unknown ids and tags without vocabulary add nothing.
    const auto tag = std::ranges::find(tags, id, &records::Tag::id);
    if (tag == tags.end() || !tag->vocab_md) continue;
    for (const std::string& term : split_vocabulary_terms(*tag->vocab_md))
      add_distinct(terms, seen, term);
  }
  return terms;
}

std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const std::string& term : list) add_distinct(terms, seen, term);
  }
  return terms;
}

}  // namespace tamsu::profile
