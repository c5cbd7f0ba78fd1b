/*
 * Works on UTF-8 text for the transcript code: classifies code points, maps case, trims and splits
 * words, and aligns two word lists. The scanning loops step with decode_at, which gives ill-formed
 * bytes the value kIllFormed; that value belongs to no class, so such bytes are neither spaces nor
 * letters. Case mapping runs through case_map_into and ICU's root locale, except where plain ASCII
 * is handled by arithmetic. There is no shared state: results depend on the arguments alone.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

using detail::decode_at;
using detail::kIllFormed;

using CaseMapFn = void (*)(const char*, std::uint32_t, icu::StringPiece, icu::ByteSink&,
                           icu::Edits*, UErrorCode&);

// Appends to `out` and never clears it. The two early returns leave `edits` untouched, which reads
// as no change and fits the text being empty or copied as it is.
void case_map_into(CaseMapFn map, std::string_view text, std::string& out,
                   icu::Edits* edits = nullptr) {
  if (text.empty()) {
    return;
  }
  // ICU measures texts in int32_t; nothing that long is a word or a segment.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    out.append(text);
    return;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") keeps the result the same whatever the process
  // locale is (no Turkish dotless i, no Lithuanian dot rules).
  map("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, edits,
      status);
  if (U_FAILURE(status)) {
    // Only allocation or an index overflow gets here; keep the text as it was
    // rather than lose it.
    out.append(text);
  }
}

std::string map_first(CaseMapFn map, std::string_view text) {
  std::string out;
  if (text.empty()) {
    return out;
  }
  const auto first = decode_at(text, 0);
  out.reserve(text.size() + 4);
  if (first.value == kIllFormed) {
    out.append(text.substr(0, first.end));
  } else {
    case_map_into(map, text.substr(0, first.end), out);
  }
  out.append(text.substr(first.end));
  return out;
}

void utf8_to_lower(const char* locale, std::uint32_t options, icu::StringPiece text,
                   icu::ByteSink& sink, icu::Edits* edits, UErrorCode& status) {
  icu::CaseMap::utf8ToLower(locale, options, text, sink, edits, status);
}

void utf8_to_upper(const char* locale, std::uint32_t options, icu::StringPiece text,
                   icu::ByteSink& sink, icu::Edits* edits, UErrorCode& status) {
  icu::CaseMap::utf8ToUpper(locale, options, text, sink, edits, status);
}

bool has_property(char32_t c, UProperty property) {
  return c != kIllFormed && u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC) != 0) {
    return true;
  }
  const auto category = u_charType(code);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Covers scripts usually written without spaces between words, both ends of each range included.
// Korean syllables (from U+AC00) are in no range, Korean being written with spaces; fullwidth
// Latin letters do return true.
bool is_no_space_character(char32_t c) {
  constexpr std::array<std::pair<char32_t, char32_t>, 12> kRanges = {{
      {0x0E00, 0x0EFF},    // Thai, Lao
      {0x1000, 0x109F},    // Myanmar
      {0x1780, 0x17FF},    // Khmer
      {0x3000, 0x303F},    // CJK symbols and punctuation
      {0x3040, 0x30FF},    // Hiragana, Katakana
      {0x3100, 0x312F},    // Bopomofo
      {0x31F0, 0x31FF},    // Katakana phonetic extensions
      {0x3400, 0x4DBF},    // CJK unified ideographs extension A
      {0x4E00, 0x9FFF},    // CJK unified ideographs
      {0xF900, 0xFAFF},    // CJK compatibility ideographs
      {0xFF00, 0xFFEF},    // Halfwidth and fullwidth forms
      {0x20000, 0x2FA1F},  // CJK extensions B onwards, compatibility supplement
  }};
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Mapped as one text, so context counts: Σ at the end of a word becomes ς, elsewhere σ.
  detail::append_lower_case(text, out);
  return out;
}

// Records where byte lengths changed while lower-casing. For "İ x", İ takes 2 bytes and its
// mapping 3, which gives one span: lowered 0 to 3, original 0 to 2. The spans come out in
// ascending order, which span_at needs for its search.
LowerCasedText lower_case_mapped(std::string_view text) {
  LowerCasedText out;
  out.text.reserve(text.size());
  icu::Edits edits;
  case_map_into(utf8_to_lower, text, out.text, &edits);
  UErrorCode status = U_ZERO_ERROR;
  // Each change on its own (İ and ẞ side by side stay two spans); only those
  // that change the length move the offsets after them.
  for (icu::Edits::Iterator it = edits.getFineChangesIterator(); it.next(status);) {
    if (it.oldLength() == it.newLength()) continue;
    out.resized.push_back({static_cast<std::size_t>(it.destinationIndex()),
                           static_cast<std::size_t>(it.destinationIndex() + it.newLength()),
                           static_cast<std::size_t>(it.sourceIndex()),
                           static_cast<std::size_t>(it.sourceIndex() + it.oldLength())});
  }
  // Without spans both lookups return the offset they are given; a half-filled list is not used.
  if (U_FAILURE(status)) out.resized.clear();
  return out;
}

namespace {

// The last span that starts at or before `lowered`, or none.
const LowerCasedText::Span* span_at(const std::vector<LowerCasedText::Span>& spans,
                                    std::size_t lowered) {
  // upper_bound gives the first span that starts after `lowered`, so the one before it is wanted.
  // With none before, no length has changed yet and the offset holds as it is.
  auto after = std::upper_bound(
      spans.begin(), spans.end(), lowered,
      [](std::size_t at, const LowerCasedText::Span& span) { return at < span.lowered_begin; });
  return after == spans.begin() ? nullptr : &*(after - 1);
}

}  // namespace

// An offset inside a span goes back to the start of the original character, so a match does not
// begin in the middle of one. With "İ x", offset 1 (the dot) gives 0, and x at 4 gives 2 + (4 - 3)
// = 3.
std::size_t LowerCasedText::original_begin(std::size_t lowered) const {
  const Span* span = span_at(resized, lowered);
  if (span == nullptr) return lowered;
  if (lowered < span->lowered_end) return span->original_begin;
  return span->original_end + (lowered - span->lowered_end);
}

// Meant for exclusive ends, so it rounds the other way: an end inside a span takes in the whole
// original character (1 gives 2 in "İ x"). An end exactly at the start of a span must take in
// nothing of it, hence the separate test.
std::size_t LowerCasedText::original_end(std::size_t lowered) const {
  const Span* span = span_at(resized, lowered);
  if (span == nullptr) return lowered;
  if (lowered == span->lowered_begin) return span->original_begin;
  if (lowered < span->lowered_end) return span->original_end;
  return span->original_end + (lowered - span->lowered_end);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t word_begin = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = decode_at(text, at);
    const bool space = is_white_space(cp.value);
    if (space && in_word) {
      words.emplace_back(text.substr(word_begin, cp.begin - word_begin));
      in_word = false;
    } else if (!space && !in_word) {
      word_begin = cp.begin;
      in_word = true;
    }
    at = cp.end;
  }
  if (in_word) {
    words.emplace_back(text.substr(word_begin));
  }
  return words;
}

// Only the outer characters go: "(well-known)" gives begin 1 and end 11, so the hyphen stays. The
// starting values cross over, which makes begin >= end mean that nothing was found. The result is
// a view into `text` and lives no longer than the text does.
std::string_view trim_to_alphanumeric(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = decode_at(text, at);
    if (is_alphanumeric(cp.value)) {
      if (begin == text.size()) {
        begin = cp.begin;
      }
      end = cp.end;
    }
    at = cp.end;
  }
  if (begin >= end) {
    return {};
  }
  return text.substr(begin, end - begin);
}

std::string normalize_word(std::string_view word) { return lower_case(trim_to_alphanumeric(word)); }

// Punctuation inside the word goes too: "Don't," gives "dont" here and "don't" from
// normalize_word. A word without letters or digits gives an empty key, which align_word_sequences
// never matches.
std::string alignment_key(std::string_view word) {
  return detail::lower_alphanumerics(word, false);
}

// Keeps the ASCII apostrophe only; the curly ’ is dropped like other punctuation.
std::string normalize_word_token(std::string_view word) {
  return detail::lower_alphanumerics(word, true);
}

// Longest common subsequence: entry j of the result is the index in `first` matched to second[j],
// or none, and matches never cross. {a, b, c} against {b, c, d} gives 1, 2, none. Memory grows
// with the product of the two lengths.
std::vector<std::optional<std::size_t>> align_word_sequences(
    const std::vector<std::string>& first, const std::vector<std::string>& second) {
  const std::size_t m = first.size();
  const std::size_t k = second.size();
  auto matches = [&](std::size_t i, std::size_t j) {
    return !first[i].empty() && first[i] == second[j];
  };
  // Filled from the bottom right so the walk below can go forwards.
  const std::size_t columns = k + 1;
  std::vector<std::uint32_t> table((m + 1) * columns, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * columns + j]; };
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = k; j-- > 0;) {
      at(i, j) = matches(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::optional<std::size_t>> taken(k);
  for (std::size_t i = 0, j = 0; i < m && j < k;) {
    if (matches(i, j)) {
      taken[j] = i;
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      // On a tie `first` moves on: {a, b} against {b, a} pairs the b and leaves the a.
      ++i;
    }
  }
  return taken;
}

namespace detail {

CodePoint decode_at(std::string_view text, std::size_t at) {
  const common::Utf8Step step = common::decode_utf8_at(text, at);
  return CodePoint{step.valid ? step.code_point : kIllFormed, at, at + step.length};
}

// A UTF-8 character has at most three continuation bytes, which bounds the walk back. For "a"
// followed by a stray 0x80 it reaches the a, whose decode ends at 1 and not 2, so the last byte
// alone is ill-formed.
CodePoint decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  for (int steps = 0;
       start > 0 && steps < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0U) == 0x80U;
       ++steps) {
    --start;
  }
  const CodePoint cp = decode_at(text, start);
  if (cp.end == end) {
    return cp;
  }
  return CodePoint{kIllFormed, end - 1, end};
}

bool contains_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = decode_at(text, at);
    if (is_white_space(cp.value)) {
      return true;
    }
    at = cp.end;
  }
  return false;
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto cp = decode_at(text, at);
    if (!is_white_space(cp.value)) {
      break;
    }
    at = cp.end;
  }
  return at;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto cp = decode_before(text, end);
    if (!is_white_space(cp.value)) {
      break;
    }
    end = cp.begin;
  }
  return text.substr(0, end);
}

std::string lower_alphanumerics(std::string_view word, bool keep_apostrophes) {
  std::string key;
  key.reserve(word.size());
  for (std::size_t at = 0; at < word.size();) {
    const auto cp = decode_at(word, at);
    // Advanced before the `continue`s below, or they would repeat the same character forever.
    at = cp.end;
    if (keep_apostrophes && cp.value == U'\'') {
      key.push_back('\'');
      continue;
    }
    if (!is_alphanumeric(cp.value)) {
      continue;
    }
    if (cp.value < 0x80) {
      key.push_back(static_cast<char>(cp.value >= 'A' && cp.value <= 'Z' ? cp.value + ('a' - 'A')
                                                                         : cp.value));
      continue;
    }
    // Mapped alone, a sigma has no letter before it, so it never takes the
    // final form here.
    append_lower_case(word.substr(cp.begin, cp.end - cp.begin), key);
  }
  return key;
}

// Replaced text is not searched again: "aaa" with aa to b gives "ba". An empty `from` would be
// found without moving `at`, and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(from, at);
    if (found == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  text = std::move(out);
}

void append_lower_case(std::string_view text, std::string& out) {
  case_map_into(utf8_to_lower, text, out);
}

void append_upper_case(std::string_view text, std::string& out) {
  case_map_into(utf8_to_upper, text, out);
}

std::string upper_case_first(std::string_view text) { return map_first(utf8_to_upper, text); }

std::string lower_case_first(std::string_view text) { return map_first(utf8_to_lower, text); }

bool is_upper_case(char32_t c) { return has_property(c, UCHAR_UPPERCASE); }

bool is_lower_case(char32_t c) { return has_property(c, UCHAR_LOWERCASE); }

bool is_alphabetic(char32_t c) { return has_property(c, UCHAR_ALPHABETIC); }

bool is_punctuation(char32_t c) {
  return c != kIllFormed && u_ispunct(static_cast<UChar32>(c)) != 0;
}

bool is_combining_mark(char32_t c) {
  return c != kIllFormed && c >= 0x80 &&
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Narrower than is_alphabetic, which also takes letter numbers such as Ⅰ (U+2160) and some
// combining vowel signs.
bool is_letter(char32_t c) { return c != kIllFormed && u_isalpha(static_cast<UChar32>(c)) != 0; }

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes of multi-byte characters lie at 0x80 and above, so they are untouched, and offsets stay
// the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace detail
}  // namespace tamsu::transcript
