// The character rules the tokenizer format is defined by. They follow the
// format's reference implementation (Rust's char methods, the Unicode
// general categories), not this program's own text rules, because a model
// was trained on exactly these splits.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::tokenizer::detail {

// One character of valid UTF-8 at `at`: its code point and length.
struct Char {
  char32_t code = 0;
  std::size_t length = 1;
};
Char char_at(std::string_view text, std::size_t at);
// The length of the character that ends at `end`.
std::size_t char_length_before(std::string_view text, std::size_t end);
void append_char(std::string& out, char32_t code);
std::size_t char_count(std::string_view text);

// White_Space (Rust's char::is_whitespace).
bool is_whitespace(char32_t c);
// BERT's three character classes take a character's category from
// Unicode 8.0, as the format's own implementation does: one assigned
// since is none of them.
// General categories Cc, Cf, Cs and Co, except tab, line feed and
// carriage return, which count as white space.
bool is_control(char32_t c);
// ASCII punctuation or general category P.
bool is_punctuation(char32_t c);
// The CJK ideograph blocks that BERT surrounds with spaces.
bool is_chinese_char(char32_t c);
// General category Mn (BERT's accents).
bool is_nonspacing_mark(char32_t c);
// General category M.
bool is_combining_mark(char32_t c);
// Alphabetic or general category N.
bool is_alphanumeric(char32_t c);
// A word character of regular expressions (\w): alphanumeric, a mark, a
// connector punctuation or a join control.
bool is_word_char(char32_t c);

// Each character lower-cased by itself (full mappings, no context rules),
// as the format's Lowercase does.
std::string lowercase(std::string_view text);

enum class NormalForm { Nfc, Nfd, Nfkc, Nfkd };
// False only when ICU refuses, which valid UTF-8 never makes it do.
bool normalize_form(NormalForm form, std::string& text);

// Byte offsets where each extended grapheme cluster begins, then the
// text's length.
std::vector<std::size_t> grapheme_bounds(std::string_view text);

// The byte-level alphabet: every byte as a printable character (GPT-2's
// bytes_to_unicode), each held as its UTF-8 form.
const std::array<std::string, 256>& byte_level_chars();

}  // namespace tamsu::tokenizer::detail
