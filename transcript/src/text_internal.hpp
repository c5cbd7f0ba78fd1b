// Helpers shared by the sources of the transcript library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript::detail {

// Ill-formed bytes decode to this; it has no Unicode property at all.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// The character starting at `at` (< text.size()); an ill-formed sequence
// yields kIllFormed and spans its maximal ill-formed subpart (at least one
// byte).
CodePoint decode_at(std::string_view text, std::size_t at);

// The character ending at `end` (> 0), found by stepping back over
// continuation bytes; what the forward decode of that start does not reach
// counts as one ill-formed byte.
CodePoint decode_before(std::string_view text, std::size_t end);

bool contains_white_space(std::string_view text);

// Start of the first character at or after `at` that is not whitespace.
std::size_t skip_white_space(std::string_view text, std::size_t at);

// The text without whitespace at its end.
std::string_view trim_end_white_space(std::string_view text);

// Unicode default full case mappings in the root locale, appended to `out`.
void append_lower_case(std::string_view text, std::string& out);
void append_upper_case(std::string_view text, std::string& out);

// The text with its first character replaced by its full upper-case (or
// lower-case) mapping; the rest copied unchanged.
std::string upper_case_first(std::string_view text);
std::string lower_case_first(std::string_view text);

// Unicode Uppercase and Lowercase properties, general category P*, and any
// letter category L*.
bool is_upper_case(char32_t c);
bool is_lower_case(char32_t c);
bool is_punctuation(char32_t c);
bool is_letter(char32_t c);
// Unicode Alphabetic (ASCII letters among them).
bool is_alphabetic(char32_t c);
// General category M*: the accents and other marks that combine with the
// character before them (a decomposed "e\u0301").
bool is_combining_mark(char32_t c);

// The word's alphanumeric characters (and apostrophes when asked), each
// replaced by its own full lower-case mapping.
std::string lower_alphanumerics(std::string_view word, bool keep_apostrophes);

// Every occurrence of `from` (not empty) replaced, left to right.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// A-Z to a-z; every other byte as it is.
std::string ascii_lower(std::string_view text);

bool is_ascii_letter(char32_t c);

// The words' texts joined with single spaces.
std::string join_word_texts(const std::vector<records::Word>& words);

}  // namespace tamsu::transcript::detail
