// The feed reader's texts: content lines and their parameters, escapes,
// numbers, durations and weekday tokens, and the joining of folded lines.
#include <limits>

#include "ics_reading.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

// Past any date a feed can name (years up to a million either way): a
// longer duration is unreadable, and it does not overflow the sums of a
// date.
constexpr std::int64_t kLongestDuration = 100'000'000'000'000;

// Takes any char value and ignores the locale, whereas std::isspace is undefined for the negative
// values UTF-8 bytes can have.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

// Changes a to z and leaves other bytes alone, so UTF-8 text passes through intact.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes are compared first, which keeps b[i] in range in the loop.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Removes every quote at either end, paired or not, and leaves quotes inside the text.
std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// An optional sign, then decimal digits, without overflow.
std::optional<std::int64_t> read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, so the product cannot overflow. The maximum ends in 7: after
    // 922337203685477580 a 7 is accepted and an 8 refused. The value thus never exceeds the
    // maximum, and negating it cannot overflow either.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// A two-character time part: two digits, or a sign and one digit.
std::optional<std::int64_t> read_time_part(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  if ((text[0] == '+' || text[0] == '-') && is_digit(text[1])) {
    return text[0] == '-' ? -(text[1] - '0') : (text[1] - '0');
  }
  if (is_digit(text[0]) && is_digit(text[1])) return (text[0] - '0') * 10 + (text[1] - '0');
  return std::nullopt;
}

// Four digits, or a sign and three digits.
std::optional<std::int64_t> read_year(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  const std::size_t first = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  for (std::size_t i = first; i < 4; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  return read_signed(text);
}

// The pieces of a parameter text split at semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view params) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is stored by the same branch. An
  // empty text gives one empty piece.
  for (std::size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || (params[i] == ';' && !quoted)) {
      pieces.push_back(params.substr(start, i - start));
      start = i + 1;
    } else if (params[i] == '"') {
      quoted = !quoted;
    }
  }
  return pieces;
}

// Always returns at least one piece, so callers may use front() without a check. The pieces are
// views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// An ISO 8601 duration such as "PT45M" or "-P1DT2H", in seconds.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || ascii_upper(text.front()) != 'P') return std::nullopt;
  text.remove_prefix(1);
  // Each number waits in `number` until its unit letter adds it to the total. For "-P1DT2H", 1D
  // adds 86400, T switches to time units, 2H adds 7200, and the sign makes it -93600.
  std::int64_t total = 0;
  std::int64_t number = 0;
  bool digits = false;
  bool any = false;
  bool in_time = false;
  for (char c : text) {
    const char u = ascii_upper(c);
    if (is_digit(c)) {
      // Leaves room for one more digit, so a number stays below about 1e10. Even in weeks that is
      // some 6e15 seconds, so the product below fits before the total is checked.
      if (number > 1'000'000'000) return std::nullopt;
      number = number * 10 + (c - '0');
      digits = true;
      continue;
    }
    if (u == 'T' && !digits) {
      in_time = true;
      continue;
    }
    if (!digits) return std::nullopt;
    // The unit stays 0 for a letter in the wrong half: M counts as minutes after T and is refused
    // before it, so months are not read.
    std::int64_t unit = 0;
    if (u == 'W' && !in_time) unit = 7 * kDay;
    if (u == 'D' && !in_time) unit = kDay;
    if (u == 'H' && in_time) unit = 3600;
    if (u == 'M' && in_time) unit = 60;
    if (u == 'S' && in_time) unit = 1;
    if (unit == 0) return std::nullopt;
    total += number * unit;
    if (total > kLongestDuration) return std::nullopt;
    number = 0;
    digits = false;
    any = true;
  }
  // Refuses a number without a unit, as in "P5", and a text with no amount at all, as in "P" or
  // "PT".
  if (digits || !any) return std::nullopt;
  return negative ? -total : total;
}

// The text with folded lines joined, one line feed after each line.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split(text, '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A line starting with a space or tab continues the one before: the stored line feed is taken
    // back and one blank dropped, so "SUMMARY:ab" and " c" become "SUMMARY:abc". At the very start
    // there is nothing to continue, and the line is kept as it is.
    if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !out.empty()) {
      if (out.back() == '\n') out.pop_back();
      out.append(piece.substr(1));
      out.push_back('\n');
    } else {
      out.append(piece);
      out.push_back('\n');
    }
  }
  return out;
}

bool is_marker(const ContentLine& line, std::string_view name, std::string_view value) {
  return iequals(line.name, name) && iequals(trim(line.value), value);
}

}  // namespace detail

// Cuts a line at its first colon outside quotes; without one there is no content line. The parts
// are views into the line, which must outlive them.
std::optional<ContentLine> split_content_line(std::string_view line) {
  bool quoted = false;
  std::optional<std::size_t> semicolon;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';' && !semicolon) {
      semicolon = i;
    } else if (!quoted && c == ':') {
      ContentLine out;
      out.value = line.substr(i + 1);
      if (semicolon) {
        out.name = line.substr(0, *semicolon);
        // For "ATTENDEE;CN=x:y" the semicolon is at 8 and the colon at 13, so the parameters are
        // the 13 - 8 - 1 = 4 characters "CN=x".
        out.params = line.substr(*semicolon + 1, i - *semicolon - 1);
      } else {
        out.name = line.substr(0, i);
      }
      return out;
    }
  }
  return std::nullopt;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass from left to right, stepping over both characters of an escape. An escaped backslash
  // followed by n therefore stays a backslash and an n, and does not turn into a line feed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char next = text[i + 1];
    if (next == ',' || next == ';' || next == '\\') {
      out.push_back(next);
      ++i;
    } else if (next == 'n' || next == 'N') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns the first TZID among the parameters, without quotes and as its own string. The
// semicolons are found outside quotes, so a quoted value containing "TZID=" is not mistaken for
// one.
std::optional<std::string> tzid_param(std::string_view params) {
  for (std::string_view piece : split_params(params)) {
    if (piece.size() > 4 && istarts_with(piece, "TZID=")) {
      return std::string(strip_quotes(piece.substr(5)));
    }
  }
  return std::nullopt;
}

std::optional<ByDay> parse_byday_token(std::string_view token) {
  token = trim(token);
  if (token.size() < 2) return std::nullopt;
  static constexpr std::string_view kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  // The weekday is the last two characters and anything before them is the ordinal: "-1FR" gives
  // -1 and Friday, 5. The size check above keeps the subtraction from wrapping.
  const std::string_view name = token.substr(token.size() - 2);
  std::optional<std::int64_t> weekday;
  for (std::size_t i = 0; i < 7; ++i) {
    if (iequals(name, kDays[i])) weekday = static_cast<std::int64_t>(i);
  }
  if (!weekday) return std::nullopt;
  const std::string_view prefix = token.substr(0, token.size() - 2);
  if (prefix.empty()) return ByDay{1, *weekday};
  auto ordinal = read_signed(prefix);
  if (!ordinal) return std::nullopt;
  return ByDay{*ordinal, *weekday};
}

}  // namespace tamsu::calendar
