// The reader follows the strict serde-style conventions the stored formats
// were defined with, including where each error is reported: a syntax error
// points just past the byte under examination, a data error (a wrong kind,
// a missing or repeated member) at the place the reader has reached when it
// notices it, which for member checks is after the enclosing container has
// been closed as far as it can be.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::json {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the literal's first significant digit stands, for telling an
// overflow from an underflow when the float conversion gives up.
bool decimal_literal_overflows(const char* p, const char* end) {
  if (p < end && *p == '-') ++p;
  while (p < end && *p == '0') ++p;
  long magnitude = 0;
  bool found = false;
  while (p < end && is_digit(*p)) {
    found = true;
    ++magnitude;
    ++p;
  }
  if (found) {
    magnitude -= 1;
  }
  if (p < end && *p == '.') {
    ++p;
    long zeros = 0;
    while (p < end && is_digit(*p)) {
      if (!found) {
        if (*p == '0') {
          ++zeros;
        } else {
          found = true;
          magnitude = -(zeros + 1);
        }
      }
      ++p;
    }
  }
  long exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    while (p < end && is_digit(*p)) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The 32-bit float nearest to a 64-bit one, infinity beyond the largest
// finite value once rounding says so (a plain cast is undefined there).
float narrow_to_f32(double value) {
  if (std::isnan(value) || std::fabs(value) <= static_cast<double>(FLT_MAX)) {
    return static_cast<float>(value);
  }
  // Half an ulp above FLT_MAX rounds (to even) up to infinity.
  constexpr double kHalfway = 0x1.ffffffp127;
  float magnitude = std::fabs(value) < kHalfway ? FLT_MAX : HUGE_VALF;
  return value < 0 ? -magnitude : magnitude;
}

size_t find_spelling(std::span<const std::string_view> spellings, std::string_view text) {
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) return i;
  }
  return spellings.size();
}

bool same_key(std::string_view name, std::string_view key) {
  return name.size() == key.size() &&
         (key.empty() ||
          (name[0] == key[0] && std::memcmp(name.data(), key.data(), key.size()) == 0));
}

// Members mostly come in declaration order (our own writers put them so), so
// the one after the last match is tried first.
size_t find_field(const RecordSpec& spec, std::string_view key, size_t likely) {
  if (likely < spec.fields.size() && same_key(spec.fields[likely].name, key)) return likely;
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (same_key(spec.fields[i].name, key)) return i;
  }
  return spec.fields.size();
}

}  // namespace

// A text as messages quote it: in double quotes, with the escapes of a
// debugging display.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_for_message(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return fmt::format("boolean `{}`", *value.as_bool());
    case JsonValue::Kind::U64:
      return fmt::format("integer `{}`", *value.as_u64());
    case JsonValue::Kind::I64:
      return fmt::format("integer `{}`", *value.as_i64());
    case JsonValue::Kind::F64:
      return fmt::format("floating point `{}`", format_f64(*value.as_f64()));
    case JsonValue::Kind::String:
      return "string " + quote_for_message(*value.as_string());
    case JsonValue::Kind::List:
      return "sequence";
    case JsonValue::Kind::Object:
      return "map";
  }
  return "null";
}

struct Reader::Number {
  enum class Kind : uint8_t { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::U64:
        return fmt::format("integer `{}`", u);
      case Kind::I64:
        return fmt::format("integer `{}`", i);
      case Kind::F64:
        return fmt::format("floating point `{}`", format_f64(f));
    }
    return {};
  }
};

Reader::Reader(std::string_view bytes, ReaderOptions options)
    : begin_(bytes.data()),
      cur_(bytes.data()),
      end_(bytes.data() + bytes.size()),
      options_(options) {}

Reader::Reader(std::string owned, bool value_mode)
    : owned_(std::move(owned)),
      begin_(owned_.data()),
      cur_(owned_.data()),
      end_(owned_.data() + owned_.size()),
      value_mode_(value_mode) {}

Reader Reader::over_value(const JsonValue& value) {
  return Reader(write_json_compact(value), true);
}

std::string Reader::invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string Reader::invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string expected_names(const Names& names, size_t count, bool one_of = false) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names(0));
  if (count == 2 && !one_of) return fmt::format("`{}` or `{}`", names(0), names(1));
  std::string expected = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) expected.append(", ");
    expected.append(fmt::format("`{}`", names(i)));
  }
  return expected;
}

}  // namespace

std::string Reader::unknown_variant_message(std::string_view text,
                                            std::span<const std::string_view> spellings,
                                            EnumListing listing) {
  auto names = [&](size_t i) { return spellings[i]; };
  return fmt::format("unknown variant `{}`, expected {}", common::echoed_text(text),
                     expected_names(names, spellings.size(), listing == EnumListing::OneOf));
}

std::string Reader::unknown_field_message(std::string_view name, std::span<const Field> fields) {
  if (fields.empty())
    return fmt::format("unknown field `{}`, there are no fields", common::echoed_text(name));
  auto names = [&](size_t i) { return fields[i].name; };
  return fmt::format("unknown field `{}`, expected {}", name, expected_names(names, fields.size()));
}

std::string Reader::tuple_expectation(size_t size) {
  return fmt::format("a tuple of size {}", size);
}

// ---------------------------------------------------------------- errors

void Reader::error_at(const char* at, std::string message) {
  if (failed_) return;
  failed_ = true;
  placed_ = true;
  error_pos_ = at;
  error_message_ = std::move(message);
}

void Reader::error_peek(std::string message) {
  error_at(cur_ < end_ ? cur_ + 1 : end_, std::move(message));
}

void Reader::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  placed_ = false;
  error_message_ = std::move(message);
}

void Reader::place_here() {
  if (failed_ && !placed_) {
    placed_ = true;
    error_pos_ = cur_;
  }
}

void Reader::fail_invalid_length(size_t length, std::string_view expected) {
  fail(fmt::format("invalid length {}, expected {}", length, expected));
}

Result<void> Reader::finish() {
  if (!halted() && !value_mode_ && skip_ws() >= 0) error_peek(std::string(kTrailingCharacters));
  if (!failed_) return {};
  JsonError error{error_message_, 0, 0};
  if (!value_mode_) {
    const char* at = placed_ ? error_pos_ : cur_;
    uint32_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < at; ++p) {
      if (*p == '\n') {
        ++line;
        line_start = p + 1;
      }
    }
    error.line = line;
    error.column = static_cast<uint32_t>(at - line_start);
  }
  return std::unexpected(std::move(error));
}

// ---------------------------------------------------------------- lexing

int Reader::skip_ws() {
  while (cur_ < end_) {
    char c = *cur_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++cur_;
  }
  return -1;
}

bool Reader::enter() {
  if (--remaining_depth_ == 0) {
    error_peek(std::string(kRecursionLimit));
    return false;
  }
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) {
      error_here(std::string(kEofValue));
      return false;
    }
    if (*cur_++ != expected) {
      error_here(std::string(kExpectedIdent));
      return false;
    }
  }
  return true;
}

bool Reader::take_null() {
  if (halted()) return true;
  if (skip_ws() != 'n') return false;
  ++cur_;
  parse_ident("ull");
  return true;
}

bool Reader::take_colon() {
  if (failed_) return false;
  int c = skip_ws();
  if (c == ':') {
    ++cur_;
    return true;
  }
  error_peek(std::string(c < 0 ? kEofObject : kExpectedColon));
  return false;
}

bool Reader::parse_number(Number& out) {
  const char* start = cur_;
  bool negative = *cur_ == '-';
  if (negative) ++cur_;
  if (cur_ == end_) {
    error_here(std::string(kEofValue));
    return false;
  }
  char first = *cur_++;
  uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (cur_ < end_ && is_digit(*cur_)) {
      error_peek(std::string(kInvalidNumber));
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (cur_ < end_ && is_digit(*cur_)) {
      auto digit = static_cast<uint64_t>(*cur_ - '0');
      if (!overflow) {
        if (significand > (UINT64_MAX - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++cur_;
    }
  } else {
    error_here(std::string(kInvalidNumber));
    return false;
  }

  bool is_float = overflow;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) {
      error_peek(std::string(cur_ < end_ ? kInvalidNumber : kEofValue));
      return false;
    }
    is_float = true;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) {
      error_here(std::string(kEofValue));
      return false;
    }
    if (!is_digit(*cur_++)) {
      error_here(std::string(kInvalidNumber));
      return false;
    }
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }

  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = significand;
      return true;
    }
    // "-0" is a float (it has no negative integer form), as is a negative
    // literal below the signed range.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = static_cast<int64_t>(0 - significand);
      return true;
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(start, cur_, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    if (decimal_literal_overflows(start, cur_)) {
      error_here(std::string(kNumberOutOfRange));
      return false;
    }
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.f = value;
  return true;
}

// Fewer than four bytes before the end is the end of the input, whatever
// they are. Otherwise a bad digit is reported at that digit, not after the
// four: the position shows the user which byte is wrong.
bool Reader::decode_hex(uint16_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    error_here(std::string(kEofString));
    return false;
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(*cur_++);
    if (digit < 0) {
      error_here(std::string(kInvalidEscape));
      return false;
    }
    value = value * 16 + digit;
  }
  out = static_cast<uint16_t>(value);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (cur_ == end_) {
    error_here(std::string(kEofString));
    return false;
  }
  switch (*cur_++) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      error_here(std::string(kInvalidEscape));
      return false;
  }
  uint16_t lead = 0;
  if (!decode_hex(lead)) return false;
  if (lead >= 0xDC00 && lead <= 0xDFFF) {
    error_here(std::string(kLoneLeadingSurrogate));
    return false;
  }
  if (lead < 0xD800 || lead > 0xDBFF) {
    common::append_utf8(out, lead);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (cur_ == end_) {
      error_here(std::string(kEofString));
      return false;
    }
    if (*cur_++ != expected) {
      error_here(std::string(kUnexpectedEndOfHexEscape));
      return false;
    }
  }
  uint16_t trail = 0;
  if (!decode_hex(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) {
    error_here(std::string(kLoneLeadingSurrogate));
    return false;
  }
  common::append_utf8(
      out, 0x10000u + ((static_cast<uint32_t>(lead) - 0xD800u) << 10) + (trail - 0xDC00u));
  return true;
}

// Called just past the opening quote. UTF-8 is checked over the raw runs,
// but reported only at the closing quote, after any other fault in the text.
bool Reader::parse_string(std::string& out) {
  bool bad_utf8 = false;
  for (;;) {
    const char* run = cur_;
    const char* p = cur_;
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p;
    }
    if (p == end_) {
      cur_ = end_;
      error_here(std::string(kEofString));
      return false;
    }
    // A tagged record's buffer holds only text already checked.
    if (!bad_utf8 && !buffered_ &&
        !common::is_valid_utf8(std::string_view(run, static_cast<size_t>(p - run))))
      bad_utf8 = true;
    out.append(run, p);
    char c = *p;
    cur_ = p + 1;
    if (c == '"') {
      if (bad_utf8) {
        error_here(std::string(kInvalidUnicode));
        return false;
      }
      return true;
    }
    if (c != '\\') {
      error_here(std::string(kControlCharacter));
      return false;
    }
    if (!parse_escape(out)) return false;
  }
}

// Keys without escapes are looked at in place.
bool Reader::parse_key(std::string_view& out) {
  ++cur_;
  const char* start = cur_;
  const char* p = cur_;
  while (p < end_) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  if (p < end_ && *p == '"') {
    std::string_view key(start, static_cast<size_t>(p - start));
    cur_ = p + 1;
    if (!buffered_ && !common::is_valid_utf8(key)) {
      error_here(std::string(kInvalidUnicode));
      return false;
    }
    out = key;
    return true;
  }
  scratch_.clear();
  if (!parse_string(scratch_)) return false;
  out = scratch_;
  return true;
}

// ---------------------------------------------------------------- values

bool Reader::parse_any(JsonValue* out) {
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  switch (c) {
    case 'n':
      ++cur_;
      if (!parse_ident("ull")) return false;
      if (out) *out = JsonValue();
      return true;
    case 't':
      ++cur_;
      if (!parse_ident("rue")) return false;
      if (out) *out = JsonValue(true);
      return true;
    case 'f':
      ++cur_;
      if (!parse_ident("alse")) return false;
      if (out) *out = JsonValue(false);
      return true;
    case '"': {
      ++cur_;
      if (!out) {
        // A text without escapes is only checked, not copied.
        const char* p = cur_;
        while (p < end_) {
          unsigned char b = static_cast<unsigned char>(*p);
          if (b == '"' || b == '\\' || b < 0x20) break;
          ++p;
        }
        if (p < end_ && *p == '"') {
          const bool valid = buffered_ || common::is_valid_utf8(std::string_view(
                                              cur_, static_cast<size_t>(p - cur_)));
          cur_ = p + 1;
          if (!valid) error_here(std::string(kInvalidUnicode));
          return valid;
        }
        scratch_.clear();
        return parse_string(scratch_);
      }
      std::string text;
      if (!parse_string(text)) return false;
      *out = JsonValue(std::move(text));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++cur_;
      JsonValue::List list;
      bool first = true;
      while (next_element(first)) {
        if (out) {
          list.emplace_back();
          if (!parse_any(&list.back())) return false;
        } else if (!parse_any(nullptr)) {
          return false;
        }
      }
      if (failed_) return false;
      ++cur_;
      leave();
      if (out) *out = JsonValue(std::move(list));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++cur_;
      JsonValue::Object object;
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        if (!out) {
          if (!take_colon() || !parse_any(nullptr)) return false;
          continue;
        }
        std::string name(key);
        if (!take_colon()) return false;
        JsonValue& slot = object[std::move(name)];
        slot = JsonValue();
        if (!parse_any(&slot)) return false;
      }
      if (failed_) return false;
      ++cur_;
      leave();
      if (out) *out = JsonValue(std::move(object));
      return true;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    Number number;
    if (!parse_number(number)) return false;
    if (!out) return true;
    switch (number.kind) {
      case Number::Kind::U64:
        *out = JsonValue(number.u);
        break;
      case Number::Kind::I64:
        *out = JsonValue(number.i);
        break;
      case Number::Kind::F64:
        *out = JsonValue(number.f);
        break;
    }
    return true;
  }
  error_peek(std::string(kExpectedValue));
  return false;
}

JsonValue Reader::read_value() {
  JsonValue value;
  if (!halted()) parse_any(&value);
  return value;
}

void Reader::reserve_strings(size_t size) { scratch_.reserve(size); }

void Reader::wipe_copies() {
  // The owned text stays as long as the reader: its cursors point into it.
  for (std::string* copy : {&scratch_, &owned_}) {
    if (copy->capacity() > 0) ::explicit_bzero(copy->data(), copy->capacity());
  }
  scratch_.clear();
}

void Reader::skip_value() {
  if (!halted()) skip_member_value();
}

void Reader::skip_member_value() {
  if (options_.uncounted_skips && direct_depth_ == 0) {
    skip_uncounted();
  } else {
    parse_any(nullptr);
  }
}

// One value checked as `parse_any` checks it, with the open containers kept
// on an explicit stack instead of the call stack, so any depth is read in
// constant stack space.
bool Reader::skip_uncounted() {
  struct Open {
    bool object;
    bool first;
  };
  std::vector<Open> open;
  for (;;) {
    int c = skip_ws();
    if (c == '[' || c == '{') {
      ++cur_;
      open.push_back({c == '{', true});
      // Runs of openings and closings without white space are the bulk of
      // deeply nested input, and need none of the general checks.
      while (cur_ < end_ && *cur_ == '[' && !open.back().object) {
        open.back().first = false;
        open.push_back({false, true});
        ++cur_;
      }
    } else if (!parse_any(nullptr)) {
      return false;
    }
    for (;;) {
      while (!open.empty() && cur_ < end_ && *cur_ == (open.back().object ? '}' : ']')) {
        ++cur_;
        open.pop_back();
      }
      if (open.empty()) return true;
      Open& top = open.back();
      if (top.object) {
        std::string_view key;
        if (next_key(top.first, key)) {
          if (!take_colon()) return false;
          break;
        }
      } else if (next_element(top.first)) {
        break;
      }
      if (failed_) return false;
      ++cur_;
      open.pop_back();
    }
  }
}

// The value under the cursor is of the wrong kind: tell what it is. Scalars
// are read past; a list or an object is reported where it opens.
void Reader::invalid_type_here(std::string_view expected) {
  int c = skip_ws();
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' ||
             is_digit(static_cast<char>(c))) {
    JsonValue value;
    if (!parse_any(&value)) return;
    found = describe_for_message(value);
  } else {
    error_peek(std::string(kExpectedValue));
    return;
  }
  fail(invalid_type_message(found, expected));
  place_here();
}

void Reader::invalid_number(const Number& number, std::string_view expected) {
  if (number.kind == Number::Kind::F64) {
    fail(invalid_type_message(number.describe(), expected));
  } else {
    fail(invalid_value_message(number.describe(), expected));
  }
  place_here();
}

bool Reader::read_number(Number& out, std::string_view expected) {
  if (halted()) return false;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c != '-' && !is_digit(static_cast<char>(c))) {
    invalid_type_here(expected);
    return false;
  }
  return parse_number(out);
}

uint8_t Reader::read_u8() {
  Number number;
  if (!read_number(number, "u8")) return 0;
  if (number.kind == Number::Kind::U64 && number.u <= UINT8_MAX)
    return static_cast<uint8_t>(number.u);
  invalid_number(number, "u8");
  return 0;
}

uint16_t Reader::read_u16() {
  Number number;
  if (!read_number(number, "u16")) return 0;
  if (number.kind == Number::Kind::U64 && number.u <= UINT16_MAX)
    return static_cast<uint16_t>(number.u);
  invalid_number(number, "u16");
  return 0;
}

uint32_t Reader::read_u32() {
  Number number;
  if (!read_number(number, "u32")) return 0;
  if (number.kind == Number::Kind::U64 && number.u <= UINT32_MAX)
    return static_cast<uint32_t>(number.u);
  invalid_number(number, "u32");
  return 0;
}

uint64_t Reader::read_u64() {
  Number number;
  if (!read_number(number, "u64")) return 0;
  if (number.kind == Number::Kind::U64) return number.u;
  invalid_number(number, "u64");
  return 0;
}

int64_t Reader::read_i64() {
  Number number;
  if (!read_number(number, "i64")) return 0;
  if (number.kind == Number::Kind::I64) return number.i;
  if (number.kind == Number::Kind::U64 && number.u <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(number.u);
  }
  invalid_number(number, "i64");
  return 0;
}

float Reader::read_f32() {
  Number number;
  if (!read_number(number, "f32")) return 0;
  switch (number.kind) {
    case Number::Kind::U64:
      return static_cast<float>(number.u);
    case Number::Kind::I64:
      return static_cast<float>(number.i);
    case Number::Kind::F64:
      return narrow_to_f32(number.f);
  }
  return 0;
}

double Reader::read_f64() {
  Number number;
  if (!read_number(number, "f64")) return 0;
  switch (number.kind) {
    case Number::Kind::U64:
      return static_cast<double>(number.u);
    case Number::Kind::I64:
      return static_cast<double>(number.i);
    case Number::Kind::F64:
      return number.f;
  }
  return 0;
}

bool Reader::read_bool() {
  if (halted()) return false;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c == 't') {
    ++cur_;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++cur_;
    parse_ident("alse");
    return false;
  }
  invalid_type_here("a boolean");
  return false;
}

std::string Reader::read_text(std::string_view expected) {
  std::string text;
  if (halted()) return text;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return text;
  }
  if (c != '"') {
    invalid_type_here(expected);
    return text;
  }
  ++cur_;
  if (!parse_string(text)) text.clear();
  return text;
}

std::string Reader::read_string() { return read_text("a string"); }

std::string Reader::read_path() { return read_text("path string"); }

// ---------------------------------------------------------------- containers

bool Reader::begin_list(std::string_view expected) {
  if (halted()) return false;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c != '[') {
    invalid_type_here(expected);
    return false;
  }
  if (!enter()) return false;
  ++cur_;
  return true;
}

bool Reader::next_element(bool& first) {
  if (failed_) return false;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofList));
    return false;
  }
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') {
    error_peek(std::string(kExpectedListCommaOrEnd));
    return false;
  }
  ++cur_;
  c = skip_ws();
  if (c == ']') {
    error_peek(std::string(kTrailingComma));
    return false;
  }
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  return true;
}

// Closes a list whose reader stopped taking elements: at "]" normally, or
// early, when the list holds more than its record or tuple takes.
void Reader::end_list(size_t consumed) {
  if (failed_) {
    if (placed_) return;
    int c = skip_ws();
    if (c == ']') {
      ++cur_;
    } else if (c == ',') {
      ++cur_;
      skip_ws();
    }
    place_here();
    return;
  }
  int c = skip_ws();
  if (c == ']') {
    ++cur_;
    leave();
    return;
  }
  if (value_mode_) {
    // A value tree tells an over-long list by its whole length.
    size_t length = consumed;
    bool first = false;
    while (next_element(first)) {
      parse_any(nullptr);
      ++length;
    }
    if (in_tagged_) {
      fail_invalid_length(
          length, fmt::format("{} element{} in sequence", consumed, consumed == 1 ? "" : "s"));
    } else {
      fail_invalid_length(length, "fewer elements in array");
    }
    return;
  }
  if (c == ',') {
    ++cur_;
    c = skip_ws();
    error_peek(std::string(c == ']' ? kTrailingComma : kTrailingCharacters));
    return;
  }
  error_peek(std::string(c < 0 ? kEofList : kTrailingCharacters));
}

bool Reader::begin_map(std::string_view expected) {
  if (halted()) return false;
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c != '{') {
    invalid_type_here(expected);
    return false;
  }
  if (!enter()) return false;
  ++cur_;
  return true;
}

bool Reader::next_key(bool& first, std::string_view& key) {
  if (failed_) return false;
  int c = skip_ws();
  if (c == '}') return false;
  if (c < 0) {
    error_peek(std::string(kEofObject));
    return false;
  }
  if (c == ',' && !first) {
    ++cur_;
    c = skip_ws();
  } else if (first) {
    first = false;
  } else {
    error_peek(std::string(kExpectedObjectCommaOrEnd));
    return false;
  }
  if (c == '"') return parse_key(key);
  if (c == '}') {
    error_peek(std::string(kTrailingComma));
  } else if (c < 0) {
    error_peek(std::string(kEofValue));
  } else {
    error_peek(std::string(kKeyMustBeString));
  }
  return false;
}

void Reader::end_map() {
  if (failed_) {
    if (placed_) return;
    if (skip_ws() == '}') ++cur_;
    place_here();
    return;
  }
  int c = skip_ws();
  if (c == '}') {
    ++cur_;
    leave();
    return;
  }
  if (c == ',') {
    error_peek(std::string(kTrailingComma));
  } else if (c < 0) {
    error_peek(std::string(kEofObject));
  } else {
    error_peek(std::string(kTrailingCharacters));
  }
}

// ---------------------------------------------------------------- records

bool Reader::begin_record(const RecordSpec& spec, bool keeps_others, RecordCursor& cursor) {
  if (failed_) return false;
  if (pending_) {
    // The members of a tagged record read straight from the input: the
    // object was opened and its tag read already.
    cursor.tag = pending_->spec->tag;
    cursor.first = false;
    pending_ = nullptr;
    return true;
  }
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c == '{' || (c == '[' && !keeps_others)) {
    if (!enter()) return false;
    ++cur_;
    cursor.list_form = c == '[';
    return true;
  }
  invalid_type_here(fmt::format("{} {}", spec.kind, spec.name));
  return false;
}

bool Reader::next_field(const RecordSpec& spec, RecordCursor& cursor, JsonValue::Object* others,
                        size_t& field) {
  if (failed_) return false;
  if (cursor.list_form) {
    while (cursor.position < spec.fields.size()) {
      size_t index = cursor.position++;
      if (next_element(cursor.first)) {
        cursor.seen |= uint64_t{1} << index;
        field = index;
        return true;
      }
      if (failed_) return false;
      if (spec.fields[index].presence == Presence::Defaulted) continue;
      fail_invalid_length(
          index, fmt::format("{} {} with {} element{}", spec.kind, spec.name, spec.fields.size(),
                             spec.fields.size() == 1 ? "" : "s"));
      return false;
    }
    return false;
  }
  std::string_view key;
  while (next_key(cursor.first, key)) {
    if (!cursor.tag.empty() && key == cursor.tag) {
      fail(fmt::format("duplicate field `{}`", cursor.tag));
      return false;
    }
    size_t index = find_field(spec, key, cursor.position);
    if (index < spec.fields.size()) {
      cursor.position = index + 1;
      if (cursor.seen & (uint64_t{1} << index)) {
        fail(fmt::format("duplicate field `{}`", spec.fields[index].name));
        return false;
      }
      if (!take_colon()) return false;
      cursor.seen |= uint64_t{1} << index;
      field = index;
      return true;
    }
    if (!others) {
      if (!take_colon()) return false;
      skip_member_value();
      if (failed_) return false;
      continue;
    }
    // Of an unknown member given twice the last value stays.
    std::string name(key);
    if (!take_colon()) return false;
    JsonValue value;
    if (!parse_any(&value)) return false;
    (*others)[std::move(name)] = std::move(value);
  }
  return false;
}

void Reader::end_record(const RecordSpec& spec, RecordCursor& cursor) {
  if (cursor.list_form) {
    end_list(cursor.position);
    return;
  }
  if (!failed_) {
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].presence == Presence::Required && !(cursor.seen & (uint64_t{1} << i))) {
        fail(fmt::format("missing field `{}`", spec.fields[i].name));
        break;
      }
    }
  }
  end_map();
  // Past a tagged record read straight from the input its variant's reader
  // finds nothing more, as it would at the end of the buffer.
  if (!cursor.tag.empty() && !failed_) end_ = cur_;
}

// ---------------------------------------------------------------- enumerations

size_t Reader::read_enum(std::span<const std::string_view> spellings, EnumListing listing) {
  if (halted()) return 0;
  if (value_mode_) return read_enum_from_value(spellings, listing);
  int c = skip_ws();
  if (c == '"' || c == '{') {
    bool object_form = c == '{';
    if (object_form) {
      if (!enter()) return 0;
      ++cur_;
      c = skip_ws();
      if (c < 0) {
        error_peek(std::string(kEofValue));
        return 0;
      }
      if (c != '"') {
        invalid_type_here("variant identifier");
        return 0;
      }
    }
    ++cur_;
    scratch_.clear();
    if (!parse_string(scratch_)) return 0;
    size_t index = find_spelling(spellings, scratch_);
    if (index == spellings.size()) {
      fail(unknown_variant_message(scratch_, spellings, listing));
      place_here();
      return 0;
    }
    if (!object_form) return index;
    if (!take_colon()) return 0;
    c = skip_ws();
    if (c < 0) {
      error_peek(std::string(kEofValue));
      return 0;
    }
    if (c != 'n') {
      invalid_type_here("unit");
      return 0;
    }
    ++cur_;
    if (!parse_ident("ull")) return 0;
    c = skip_ws();
    if (c == '}') {
      ++cur_;
      leave();
      return index;
    }
    error_here(std::string(c < 0 ? kEofObject : kExpectedValue));
    return 0;
  }
  error_peek(std::string(c < 0 ? kEofValue : kExpectedValue));
  return 0;
}

size_t Reader::read_enum_from_value(std::span<const std::string_view> spellings,
                                    EnumListing listing) {
  JsonValue value;
  if (!parse_any(&value)) return 0;
  const std::string* text = value.as_string();
  const JsonValue* unit = nullptr;
  if (const JsonValue::Object* object = value.as_object()) {
    if (object->size() != 1) {
      fail(invalid_value_message("map", "map with a single key"));
      return 0;
    }
    text = &object->begin()->first;
    unit = &object->begin()->second;
  }
  if (!text) {
    fail(invalid_type_message(describe_for_message(value), "string or map"));
    return 0;
  }
  size_t index = find_spelling(spellings, *text);
  if (index == spellings.size()) {
    fail(unknown_variant_message(*text, spellings, listing));
    return 0;
  }
  if (unit && !unit->is_null()) {
    fail(invalid_type_message(describe_for_message(*unit), "unit"));
    return 0;
  }
  return index;
}

// ---------------------------------------------------------------- tagged records

// The tag's value. Straight from the input only a wire name is taken; inside
// another tagged record's buffered members the variant's index is too.
bool Reader::read_tag(const TaggedSpec& spec, size_t& variant) {
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c == '"') {
    ++cur_;
    // A tag without escapes that names a variant is taken where it stands:
    // a wire name is valid UTF-8, so there is nothing else to check.
    const char* close =
        static_cast<const char*>(std::memchr(cur_, '"', static_cast<size_t>(end_ - cur_)));
    if (close != nullptr) {
      const std::string_view text(cur_, static_cast<size_t>(close - cur_));
      for (variant = 0; variant < spec.variants.size(); ++variant) {
        if (spec.variants[variant].wire_name == text) {
          cur_ = close + 1;
          return true;
        }
      }
    }
    scratch_.clear();
    if (!parse_string(scratch_)) return false;
    for (variant = 0; variant < spec.variants.size(); ++variant) {
      if (spec.variants[variant].wire_name == scratch_) return true;
    }
    std::vector<std::string_view> names;
    for (const Variant& v : spec.variants) names.push_back(v.wire_name);
    fail(unknown_variant_message(scratch_, names));
    place_here();
    return false;
  }
  if (in_tagged_ && is_digit(static_cast<char>(c))) {
    Number number;
    if (!parse_number(number)) return false;
    if (number.kind == Number::Kind::U64 && number.u < spec.variants.size()) {
      variant = static_cast<size_t>(number.u);
      return true;
    }
    if (number.kind == Number::Kind::U64) {
      fail(invalid_value_message(number.describe(),
                                 fmt::format("variant index 0 <= i < {}", spec.variants.size())));
    } else {
      fail(invalid_type_message(number.describe(), "variant identifier"));
    }
    place_here();
    return false;
  }
  invalid_type_here("variant identifier");
  return false;
}

// Appends one well-formed value's bytes as they stand in the input; the
// value counts against the nesting limit like any value kept.
bool Reader::buffer_value(std::string& buffer) {
  skip_ws();
  const char* start = cur_;
  if (!parse_any(nullptr)) return false;
  buffer.append(start, cur_);
  return true;
}

bool Reader::halted() {
  if (pending_ && !failed_) [[unlikely]]
    resume_in_two_passes();
  return failed_;
}

bool Reader::begin_tagged(const TaggedSpec& spec, TaggedPass& pass) {
  if (halted()) return false;
  pass.spec = &spec;
  if (!first_pass(spec, pass, !options_.tagged_in_two_passes)) return false;
  if (pass.direct) {
    pass.saved_end = end_;
    pass.saved_value_mode = value_mode_;
    pass.saved_in_tagged = in_tagged_;
    value_mode_ = true;
    in_tagged_ = true;
    pending_ = &pass;
    ++direct_depth_;
    return true;
  }
  switch_to_buffer(pass, tagged_buffers_[tagged_depth_]);
  return true;
}

// The first pass: the record read whole, its tag chosen and its other
// members buffered. An object whose first member is the tag stops there
// when it may be read directly (`pass.direct`), its members left in place.
bool Reader::first_pass(const TaggedSpec& spec, TaggedPass& pass, bool may_read_directly) {
  int c = skip_ws();
  if (c < 0) {
    error_peek(std::string(kEofValue));
    return false;
  }
  if (c != '{' && c != '[') {
    invalid_type_here(fmt::format("internally tagged enum {}", spec.name));
    return false;
  }
  pass.start = cur_;
  pass.depth = remaining_depth_;
  if (!enter()) return false;
  ++cur_;
  if (tagged_buffers_.size() <= tagged_depth_) tagged_buffers_.emplace_back();
  std::string& buffer = tagged_buffers_[tagged_depth_];
  buffer.clear();
  bool first = true;
  if (c == '{') {
    buffer.push_back('{');
    std::string_view key;
    if (!next_key(first, key)) {
      buffer_members(spec, pass, buffer, first, false, nullptr);
    } else if (key != spec.tag || !may_read_directly) {
      buffer_members(spec, pass, buffer, first, false, &key);
    } else {
      if (!take_colon() || !read_tag(spec, pass.variant)) {
        end_map();
        return false;
      }
      pass.direct = true;
      return true;
    }
  } else {
    if (!next_element(first)) {
      if (!failed_) fail(fmt::format("missing field `{}`", spec.tag));
    } else if (read_tag(spec, pass.variant)) {
      buffer.push_back('[');
      while (next_element(first)) {
        if (buffer.size() > 1) buffer.push_back(',');
        if (!buffer_value(buffer)) break;
      }
      buffer.push_back(']');
    }
    end_list();
  }
  return !failed_;
}

// The first pass over an object's members from the cursor on, `read_key`
// being one read already.
void Reader::buffer_members(const TaggedSpec& spec, TaggedPass& pass, std::string& buffer,
                            bool first, bool tagged, const std::string_view* read_key) {
  std::string_view key;
  bool have_key = read_key != nullptr;
  if (have_key) key = *read_key;
  while (have_key || next_key(first, key)) {
    have_key = false;
    if (key == spec.tag) {
      if (tagged) {
        fail(fmt::format("duplicate field `{}`", spec.tag));
        break;
      }
      if (!take_colon() || !read_tag(spec, pass.variant)) break;
      tagged = true;
      continue;
    }
    if (buffer.size() > 1) buffer.push_back(',');
    append_json_string(buffer, key);
    buffer.push_back(':');
    if (!take_colon() || !buffer_value(buffer)) break;
  }
  if (!failed_ && !tagged) fail(fmt::format("missing field `{}`", spec.tag));
  end_map();
  buffer.push_back('}');
}

// The second pass reads the buffer in place of the input.
void Reader::switch_to_buffer(TaggedPass& pass, std::string& buffer) {
  pass.saved_begin = begin_;
  pass.saved_cur = cur_;
  pass.saved_end = end_;
  pass.saved_value_mode = value_mode_;
  pass.saved_buffered = buffered_;
  pass.saved_in_tagged = in_tagged_;
  begin_ = cur_ = buffer.data();
  end_ = buffer.data() + buffer.size();
  value_mode_ = true;
  buffered_ = true;
  in_tagged_ = true;
  ++tagged_depth_;
}

// The variant's reader began with something other than its record: the
// rest of the record is buffered after all and read in two passes.
void Reader::resume_in_two_passes() {
  TaggedPass& pass = *pending_;
  pending_ = nullptr;
  --direct_depth_;
  pass.direct = false;
  end_ = pass.saved_end;
  value_mode_ = pass.saved_value_mode;
  in_tagged_ = pass.saved_in_tagged;
  std::string& buffer = tagged_buffers_[tagged_depth_];
  buffer.assign(1, '{');
  buffer_members(*pass.spec, pass, buffer, false, true, nullptr);
  if (failed_) {
    pass.first_pass_failed = true;
    return;
  }
  switch_to_buffer(pass, buffer);
}

void Reader::end_tagged(TaggedPass& pass) {
  if (pass.direct) {
    end_direct(pass);
    return;
  }
  // Told where the first pass met it.
  if (pass.first_pass_failed) return;
  --tagged_depth_;
  begin_ = pass.saved_begin;
  cur_ = pass.saved_cur;
  end_ = pass.saved_end;
  value_mode_ = pass.saved_value_mode;
  buffered_ = pass.saved_buffered;
  in_tagged_ = pass.saved_in_tagged;
  if (failed_) {
    // Found in the buffer: told at the record's end in the input.
    placed_ = true;
    error_pos_ = cur_;
  }
}

void Reader::end_direct(TaggedPass& pass) {
  if (pending_ == &pass && !failed_) {
    // The variant's reader read nothing: the members are checked and
    // dropped, as a buffer nobody reads would be.
    resume_in_two_passes();
    end_tagged(pass);
    return;
  }
  if (pending_ == &pass) pending_ = nullptr;
  --direct_depth_;
  end_ = pass.saved_end;
  value_mode_ = pass.saved_value_mode;
  in_tagged_ = pass.saved_in_tagged;
  if (!failed_) return;
  // Two passes tell a fault of the first pass, anywhere in the record,
  // before any fault of the second: the record is checked again as the
  // first pass checks it, and only when it passes does the fault met stand,
  // told past the record's end as a second pass's fault is.
  std::string message = std::move(error_message_);
  failed_ = false;
  placed_ = false;
  cur_ = pass.start;
  remaining_depth_ = pass.depth;
  TaggedPass check;
  if (!first_pass(*pass.spec, check, false)) return;
  failed_ = true;
  placed_ = true;
  error_pos_ = cur_;
  error_message_ = std::move(message);
}

std::optional<JsonValue> json_read_optional_value(Reader& reader) {
  return reader.read_optional([&] { return reader.read_value(); });
}

Result<JsonValue> parse_json(std::string_view bytes) {
  Reader reader(bytes);
  JsonValue value = reader.read_value();
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return value;
}

}  // namespace tamsu::json
