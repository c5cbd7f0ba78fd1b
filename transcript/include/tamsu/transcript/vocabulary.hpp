// Tag vocabularies as term lists: the names, products and jargon a tag's
// meetings use, handed to speech recognition as hint words and to the
// summary and chat prompts as their terminology.
//
//   auto terms = transcript::split_vocabulary_terms("Acme, acme\nACME");   // {"Acme"}
//   auto hints = transcript::distinct_hint_terms(
//       {attendee_names, transcript::tag_vocabulary_terms(tags, manifest.tag_ids)});
//
// Two terms are the same when their full Unicode lower-case forms are; the
// form met first stays. Trimming is of Unicode White_Space.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::transcript {

// A stored vocabulary text is at most this many characters.
inline constexpr std::size_t kVocabularyMaxChars = 2048;

// Cut at every comma and line feed (nothing else separates terms), each
// piece trimmed, empty pieces and repeats dropped.
std::vector<std::string> split_vocabulary_terms(std::string_view text);

// The lists in order, as one list: each text trimmed, empty ones and
// repeats dropped.
std::vector<std::string> distinct_hint_terms(const std::vector<std::vector<std::string>>& lists);

// None stays none; otherwise trimmed, blank becomes none, and a longer text
// keeps its first 2048 characters.
std::optional<std::string> normalize_vocabulary_text(const std::optional<std::string>& text);

// Adds terms to a list unless an equal term is in it already.
class DistinctTerms {
 public:
  // Trimmed first; empty and repeated terms are dropped.
  void add(std::string_view term);
  void add_vocabulary(std::string_view vocabulary);
  std::vector<std::string> take() { return std::move(terms_); }

 private:
  std::vector<std::string> terms_;
  std::set<std::string> seen_;
};

// For each id in order, the first tag whose `id` is that id byte for byte:
// the terms of its `vocab_md` (an optional text), each once over the whole
// call. Any tag record with those two members serves.
template <class Tag>
std::vector<std::string> tag_vocabulary_terms(const std::vector<Tag>& tags,
                                              const std::vector<std::string>& tag_ids) {
  DistinctTerms terms;
  for (const std::string& id : tag_ids) {
    for (const Tag& tag : tags) {
      if (tag.id != id) continue;
      if (tag.vocab_md) terms.add_vocabulary(*tag.vocab_md);
      break;
    }
  }
  return terms.take();
}

}  // namespace tamsu::transcript
