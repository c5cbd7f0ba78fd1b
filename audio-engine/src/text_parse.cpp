/*
 * Reads numbers, words and fields from short texts without using the locale, and reports bad
 * numbers through the return value. The three fixed-width integer readers share parse_unsigned and
 * differ in the limit they pass. trim, split_words and listing_fields return views into the
 * caller's text, so that text must outlive the results.
 */
#include "text_parse.hpp"

#include <charconv>
#include <limits>

namespace tamsu::audio::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string_view int_parse_error_text(IntParseError error) {
  switch (error) {
    case IntParseError::Empty:
      return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
      return "invalid digit found in string";
    case IntParseError::TooLarge:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

// max must be at least 9, since max - digit below is unsigned and would wrap.
std::expected<std::uint64_t, IntParseError> parse_unsigned(std::string_view text,
                                                           std::uint64_t max) {
  if (text.empty()) return std::unexpected(IntParseError::Empty);
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A sign on its own is not a number.
    if (text.empty()) return std::unexpected(IntParseError::InvalidDigit);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::InvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value never passes max or wraps. With max 65535 and value
    // 6553, a next digit 5 gives a bound of 6553 and passes, while 6 gives 6552 and is too large.
    if (value > (max - digit) / 10) return std::unexpected(IntParseError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint32_t, IntParseError> parse_u32(std::string_view text) {
  auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::uint16_t, IntParseError> parse_u16(std::string_view text) {
  auto value = parse_unsigned(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<float> parse_f32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes no sign of its own beyond "-", and no white space.
  if (text.empty() || text.front() == '+') return std::nullopt;
  float value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // A prefix that parses is not enough: for 1.5x, ptr stops at the x, short of end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing white space leaves start at the end of the text, and this test keeps an empty word
    // out.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::vector<std::string_view> listing_fields(std::string_view line) {
  if (line.find('\t') == std::string_view::npos) return split_words(line);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // On the last field tab is npos, and substr cuts the oversized count at the end of the line.
    // Empty fields are kept, so later columns hold their positions.
    fields.push_back(trim(line.substr(start, tab - start)));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of a multi-byte UTF-8 character lie outside A to Z and pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tamsu::audio::detail
