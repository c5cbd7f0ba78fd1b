/*
 * Checks and trims UTF-8 held in string views without copying, so a trimmed result points into the
 * caller's text. `utf8_sequence_length` does the validation; the other two functions walk the text
 * by the lengths it returns and stop when it returns 0.
 */
#include "text.hpp"

#include <cstdint>

namespace tamsu::log {
namespace {

// `char` may be signed; without the cast, bytes from 0x80 up could turn negative and pass the `b0
// < 0x80` test.
std::uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at the start; the caller has checked its length.
char32_t decode(std::string_view text, std::size_t length) {
  std::uint8_t b0 = byte_at(text, 0);
  if (length == 1) return b0;
  // The lead byte gives its low 5, 4 or 3 bits and each later byte 6 more: E2 80 89 gives 2, 0 and
  // 9, which join to 0x2009, a thin space.
  char32_t cp = length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte_at(text, i) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  std::uint8_t b0 = byte_at(text, 0);
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 < 0x80) return 1;
  // `min` is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and
  // is rejected.
  if ((b0 & 0xE0) == 0xC0) { length = 2; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { length = 3; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { length = 4; min = 0x10000; }
  else return 0;
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte_at(text, i))) return 0;
  }
  char32_t cp = decode(text, length);
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0 || !is_white_space(decode(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(byte_at(text, start)) && text.size() - start < 4) --start;
    std::string_view last = text.substr(start);
    std::size_t n = utf8_sequence_length(last);
    // The sequence must fill `last` exactly: in "a\x80" the step back reaches `a`, whose length 1
    // isn't 2, so trimming ends at the malformed tail. `last` is never empty, so equal sizes also
    // rule out 0 before `decode` runs.
    if (n != last.size() || !is_white_space(decode(last, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tamsu::log
