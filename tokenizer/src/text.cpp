/*
 * Answers what kind of character a code point is and rewrites or divides UTF-8 text, using ICU's
 * tables beyond ASCII and plain comparisons for much of ASCII. Text is walked by byte offset:
 * `char_at` gives a code point and the length to advance by, and the class tests take the code
 * point. `normalize_form` and `grapheme_bounds` hand the whole text to ICU instead. The state kept
 * between calls is one break iterator per thread and the byte-level table, which is built once.
 */
#include "text.hpp"

#include <climits>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::tokenizer::detail {
namespace {

bool in_categories(char32_t c, std::uint32_t mask) {
  // ICU turns the one category of `c` into a single bit, so `mask` can join several categories
  // with `|`.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

// The format's own implementation takes the categories of BERT's rules
// (control characters, punctuation, nonspacing marks) from Unicode 8.0's
// tables: a character assigned since has none of them there, so a word
// holding one is neither split nor stripped at it and reads as the
// unknown token, as the model was trained.
bool in_bert_categories(char32_t c, std::uint32_t mask) {
  if (!in_categories(c, mask)) return false;
  if (c < 0x80) return true;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // U+1E95E, a punctuation mark from Unicode 9.0, passes the category test but has age 9.0, so the
  // answer is false.
  return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

// One character break iterator per thread: opening one loads its rules.
class GraphemeIterator {
 public:
  GraphemeIterator() {
    UErrorCode status = U_ZERO_ERROR;
    // Opened without a text: `grapheme_bounds` attaches one on each call. A failed open leaves
    // null, and that thread then gets one cluster per character.
    iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) iterator_ = nullptr;
  }
  ~GraphemeIterator() {
    if (iterator_ != nullptr) ubrk_close(iterator_);
  }
  // A copy would close the same ICU iterator a second time.
  GraphemeIterator(const GraphemeIterator&) = delete;
  GraphemeIterator& operator=(const GraphemeIterator&) = delete;

  UBreakIterator* get() const { return iterator_; }

 private:
  UBreakIterator* iterator_ = nullptr;
};

}  // namespace

// `at` must be below `text.size()` and on the first byte of a character.
Char char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const common::Utf8Step step = common::decode_utf8_at(text, at);
  return {step.code_point, step.length};
}

// Walks back over continuation bytes (10xxxxxx) to the lead byte. For "aé" and `end` 3 it passes
// byte 2, stops at byte 1 and returns 2; `end` 0 gives 0.
std::size_t char_length_before(std::string_view text, std::size_t end) {
  std::size_t begin = end;
  while (begin > 0) {
    --begin;
    if ((static_cast<unsigned char>(text[begin]) & 0xC0) != 0x80) break;
  }
  return end - begin;
}

void append_char(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
    return;
  }
  common::append_utf8(out, code);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Each character has exactly one byte that is not a continuation byte, so "aé", three bytes
    // long, counts 2.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_whitespace(char32_t c) { return common::is_white_space(c); }

// A code point not assigned is not a control character: it is kept, and
// the model reads it as its unknown token.
bool is_control(char32_t c) {
  // These three are in category Cc, so they have to be let out before the category test.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return in_bert_categories(c, U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK);
}

bool is_punctuation(char32_t c) {
  if (c < 0x80) {
    // The ranges take in `$`, `+`, `<`, `=`, `>`, `^`, `|`, `~` and the backtick, which Unicode
    // files under symbols; category P alone would miss them.
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  }
  return in_bert_categories(c, U_GC_P_MASK);
}

// Kana and Hangul lie outside these blocks: U+4E2D is true, U+3042 is false.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_nonspacing_mark(char32_t c) { return c >= 0x80 && in_bert_categories(c, U_GC_MN_MASK); }

// Unlike `is_nonspacing_mark`, this takes spacing and enclosing marks as well and sets no limit on
// the Unicode version.
bool is_combining_mark(char32_t c) { return c >= 0x80 && in_categories(c, U_GC_M_MASK); }

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // Category N is wider than decimal digits: letter numbers and signs such as ½ count too.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0 ||
         in_categories(c, U_GC_N_MASK);
}

bool is_word_char(char32_t c) {
  // The underscore is the only connector punctuation in ASCII, which has no marks or join
  // controls.
  if (c < 0x80) return is_alphanumeric(c) || c == '_';
  return is_alphanumeric(c) || in_categories(c, U_GC_M_MASK | U_GC_PC_MASK) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL) != 0;
}

std::string lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a')
                                               : static_cast<char>(byte));
      ++at;
      continue;
    }
    const Char c = char_at(text, at);
    // Advances before the special case below, whose `continue` would otherwise loop on the same
    // character.
    at += c.length;
    // The one lower-case mapping to more than one character that holds
    // without a context rule.
    if (c.code == 0x130) {
      // "i" followed by U+0307, the combining dot above. `u_tolower` returns a single code point
      // and so cannot give both.
      out += "i\xCC\x87";
      continue;
    }
    // With no context looked at, a capital sigma at the end of a word becomes σ, not ς.
    append_char(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.code))));
  }
  return out;
}

bool normalize_form(NormalForm form, std::string& text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Every normal form leaves ASCII as it is.
  if (ascii) return true;
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns these shared instances, so nothing here deletes them.
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::Nfc:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::Nfd:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::Nfkc:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::Nfkd:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  // ICU takes the length as a 32-bit integer, so a longer text is refused before the cast below
  // could cut it.
  if (U_FAILURE(status) || normalizer == nullptr || text.size() > INT32_MAX) return false;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return false;
  // `text` is replaced only after success; on every false return it is as the caller gave it.
  text = std::move(out);
  return true;
}

std::vector<std::size_t> grapheme_bounds(std::string_view text) {
  std::vector<std::size_t> bounds;
  // An iterator holds its text and position, so threads cannot share one.
  thread_local GraphemeIterator iterator;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = nullptr;
  // Break positions are `int32_t`; a longer text takes the fallback below.
  if (iterator.get() != nullptr && text.size() <= INT32_MAX) {
    utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  }
  if (utext != nullptr && U_SUCCESS(status)) {
    ubrk_setUText(iterator.get(), utext, &status);
  }
  if (utext == nullptr || U_FAILURE(status)) {
    // Without ICU's break rules each character stands alone.
    for (std::size_t at = 0; at < text.size(); at += char_at(text, at).length) {
      bounds.push_back(at);
    }
    bounds.push_back(text.size());
    if (utext != nullptr) utext_close(utext);
    return bounds;
  }
  // Positions in a UTF-8 UText are byte offsets. "e", U+0301 and "x" make four bytes and give 0,
  // 3, 4: the accent stays with its letter.
  for (int32_t at = ubrk_first(iterator.get()); at != UBRK_DONE; at = ubrk_next(iterator.get())) {
    bounds.push_back(static_cast<std::size_t>(at));
  }
  // The iterator must not keep a text that is about to go.
  UText* empty = utext_openUTF8(nullptr, "", 0, &status);
  ubrk_setUText(iterator.get(), empty, &status);
  utext_close(empty);
  utext_close(utext);
  // Callers read cluster g as `bounds[g]` to `bounds[g + 1]`, so the length must come last. An
  // empty text gives just {0}, which is no cluster.
  if (bounds.empty() || bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

const std::array<std::string, 256>& byte_level_chars() {
  // Built on the first call, which the language makes safe between threads; the returned reference
  // stays valid until the program ends.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> chars;
    char32_t next_free = 256;
    for (int byte = 0; byte < 256; ++byte) {
      const bool printable =
          (byte >= '!' && byte <= '~') || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
      // Bytes outside the printable ranges take code points from 256 up in byte order, so no two
      // bytes share a character. Byte 0 becomes U+0100, and the space, the 33rd such byte, becomes
      // 256 + 32 = U+0120. Changing the order or the ranges would change the alphabet.
      const char32_t code = printable ? static_cast<char32_t>(byte) : next_free++;
      append_char(chars[static_cast<std::size_t>(byte)], code);
    }
    return chars;
  }();
  return table;
}

}  // namespace tamsu::tokenizer::detail
