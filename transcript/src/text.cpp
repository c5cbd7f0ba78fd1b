#include <algorithm>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "text_internal.hpp"
#include <tamsu/common/utf8.hpp>
#include <tamsu/transcript/transcript.hpp>

namespace tamsu::transcript {
namespace {

struct CodePoint {
  // U+FFFD for an ill-formed part: neither whitespace nor alphanumeric.
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

CodePoint decode_at(std::string_view text, std::size_t at) {
  const common::Utf8Step step = common::decode_utf8_at(text, at);
  return CodePoint{step.code_point, at, at + step.length};
}

void lower_case_into(std::string_view text, std::string& out) {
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
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Only allocation or an index overflow gets here; keep the text as it was
    // rather than lose it.
    out.append(text);
  }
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

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  lower_case_into(text, out);
  return out;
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

std::string normalize_word(std::string_view word) {
  const std::string_view trimmed = trim_white_space(word);
  std::size_t begin = trimmed.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto cp = decode_at(trimmed, at);
    if (is_alphanumeric(cp.value)) {
      if (begin == trimmed.size()) {
        begin = cp.begin;
      }
      end = cp.end;
    }
    at = cp.end;
  }
  if (begin >= end) {
    return {};
  }
  return lower_case(trimmed.substr(begin, end - begin));
}

std::string alignment_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (std::size_t at = 0; at < word.size();) {
    const auto cp = decode_at(word, at);
    at = cp.end;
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
    lower_case_into(word.substr(cp.begin, cp.end - cp.begin), key);
  }
  return key;
}

namespace detail {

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

}  // namespace detail
}  // namespace tamsu::transcript
