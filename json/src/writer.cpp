/*
 * Builds JSON text in one string as the calls come in. `open_` holds one byte per open object or
 * list, 0 until its first element; together with `after_key_` it decides where commas, newlines
 * and indents go. A key or a list element calls for a separator, the value after a key does not.
 * Begin and end calls must pair up, and `finish` hands out either the text or the first recorded
 * error. With `wipe_on_growth` set, `room` runs ahead of the appends so that the string does not
 * reallocate by itself.
 */
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::json {
namespace {

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";
// The most a byte of text takes once written ("\u001f"), and the most a
// number takes.
constexpr size_t kMostStringBytesPerByte = 6;
constexpr size_t kMostFloatBytes = 64;

// 0: written as is; otherwise the letter of a short escape, 'u', or 'v' for
// the first byte of a character beyond ASCII, which is checked.
constexpr std::array<char, 256> make_escape_table() {
  // The order matters: the control range is first filled with 'u', then the five with a short
  // escape, such as the newline, are overwritten.
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = 'v';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Every reader refuses a document that is not UTF-8, so text that is not
// (a Latin-1 feed, a peer's header) is written with U+FFFD for each
// ill-formed part (the rule of `common::utf8_lossy`): the file it goes into
// still reads.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p < end; ++p) {
    char escape = kEscape[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    if (escape == 'v') {
      const common::Utf8Step step =
          common::decode_utf8_at(text, static_cast<std::size_t>(p - text.data()));
      if (!step.valid) {
        out.append(run, p);
        out.append(common::kReplacementUtf8);
        run = p + step.length;
      }
      // The loop's own `++p` adds the last step. A valid two-byte character moves `p` by one here
      // and stays in the run.
      p += step.length - 1;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    if (escape == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      unsigned char byte = static_cast<unsigned char>(*p);
      out.append("u00");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(escape);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

// Re-lays the shortest scientific digits of to_chars in this format's
// notation: plain when the decimal exponent lies in [plain_min, plain_max],
// "d.ddde+X" otherwise, and integral plain values always end in ".0".
template <class F>
void append_float(std::string& out, F value, int plain_min, int plain_max) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto [last, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int count = 0;
  while (p < last && *p != 'e') {
    if (*p != '.') digits[count++] = *p;
    ++p;
  }
  int exponent = 0;
  // `from_chars` accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), last, exponent);

  if (exponent < plain_min || exponent > plain_max) {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits + 1, digits + count);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char exp_buf[8];
    auto [exp_end, exp_ec] = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, std::abs(exponent));
    (void)exp_ec;
    out.append(exp_buf, exp_end);
    return;
  }
  if (exponent < 0) {
    out.append("0.");
    // The first digit stands at place -exponent after the point: 0.00001 has exponent -5 and gets
    // four zeros before its `1`.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, digits + count);
    return;
  }
  int integer_digits = exponent + 1;
  // Too few digits to reach the point: 1000.0 has the single digit `1` and needs four, so three
  // zeros and `.0` follow.
  if (count <= integer_digits) {
    out.append(digits, digits + count);
    out.append(static_cast<size_t>(integer_digits - count), '0');
    out.append(".0");
    return;
  }
  out.append(digits, digits + integer_digits);
  out.push_back('.');
  out.append(digits + integer_digits, digits + count);
}

}  // namespace

std::string format_f32(float value) {
  std::string out;
  append_float(out, value, -6, 12);
  return out;
}

std::string format_f64(double value) {
  std::string out;
  append_float(out, value, -5, 15);
  return out;
}

Writer::Writer(WriterOptions options) : options_(options) { out_.reserve(options_.capacity_hint); }

// Left to grow by itself, the string would free its old block with the text still in it. So the
// text is copied to a larger block first and the old one overwritten. `extra` must cover the
// appends that follow, which is why callers pass an upper bound.
void Writer::room(size_t extra) {
  if (!options_.wipe_on_growth || out_.capacity() - out_.size() >= extra) return;
  std::string grown;
  grown.reserve(std::max(out_.capacity() * 2, out_.size() + extra));
  grown.append(out_);
  // Grown to its capacity first, so every byte of the block is the
  // string's own to overwrite.
  out_.resize(out_.capacity());
  ::explicit_bzero(out_.data(), out_.size());
  // The old block, wiped, goes with `grown`.
  out_.swap(grown);
}

void Writer::separate() {
  // Values at the top level get no separator; `end_line` is what parts them.
  if (open_.empty()) return;
  room(open_.size() * 2 + 2);
  uint8_t& has_elements = open_.back();
  if (options_.layout == Layout::Compact) {
    if (has_elements) out_.push_back(',');
  } else {
    out_.append(has_elements ? ",\n" : "\n");
    out_.append(open_.size() * 2, ' ');
  }
  has_elements = 1;
}

void Writer::before_value() {
  // `key` has already placed the comma and indent, so the value after it just clears the flag.
  // Without this, `"a":1` would get a comma between colon and value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

void Writer::begin_object() {
  before_value();
  room(1);
  out_.push_back('{');
  open_.push_back(0);
}

void Writer::begin_list() {
  before_value();
  room(1);
  out_.push_back('[');
  open_.push_back(0);
}

void Writer::end_object() {
  assert(!open_.empty());
  bool had_elements = open_.back();
  // Popped before the indent is computed, so the bracket lines up with the parent's level. An
  // empty object gets no newline and stays `{}`.
  open_.pop_back();
  room(open_.size() * 2 + 2);
  if (had_elements && options_.layout == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * 2, ' ');
  }
  out_.push_back('}');
}

void Writer::end_list() {
  assert(!open_.empty());
  bool had_elements = open_.back();
  open_.pop_back();
  room(open_.size() * 2 + 2);
  if (had_elements && options_.layout == Layout::Pretty) {
    out_.push_back('\n');
    out_.append(open_.size() * 2, ' ');
  }
  out_.push_back(']');
}

void Writer::key(std::string_view name) {
  assert(!after_key_ && !open_.empty());
  separate();
  // Six bytes for each byte of the name, plus two quotes, the colon and a space.
  room(kMostStringBytesPerByte * name.size() + 4);
  append_string(out_, name);
  out_.append(options_.layout == Layout::Pretty ? ": " : ":");
  after_key_ = true;
}

void Writer::write_null() {
  before_value();
  room(4);
  out_.append("null");
}

void Writer::write_bool(bool value) {
  before_value();
  room(5);
  out_.append(value ? "true" : "false");
}

void Writer::write_u64(uint64_t value) {
  before_value();
  room(24);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::write_i64(int64_t value) {
  before_value();
  room(24);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void Writer::write_f32(float value) {
  // Widening shows the digits of the double: 0.85f becomes `0.8500000238418579` instead of `0.85`.
  if (options_.widen_f32) {
    write_f64(static_cast<double>(value));
    return;
  }
  before_value();
  room(kMostFloatBytes);
  append_float(out_, value, -6, 12);
}

void Writer::write_f64(double value) {
  before_value();
  room(kMostFloatBytes);
  append_float(out_, value, -5, 15);
}

void Writer::write_string(std::string_view text) {
  before_value();
  room(kMostStringBytesPerByte * text.size() + 2);
  append_string(out_, text);
}

void Writer::write_path(std::string_view path_bytes) {
  // The first error is kept and writing goes on, so the caller can finish its document as usual
  // and learns of the failure from `finish`.
  if (!error_ && !common::is_valid_utf8(path_bytes))
    error_ = JsonError{std::string(kPathNotUtf8), 0, 0};
  write_string(path_bytes);
}

void Writer::write_value(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      write_null();
      return;
    case JsonValue::Kind::Bool:
      write_bool(*value.as_bool());
      return;
    case JsonValue::Kind::U64:
      write_u64(*value.as_u64());
      return;
    case JsonValue::Kind::I64:
      write_i64(*value.as_i64());
      return;
    case JsonValue::Kind::F64:
      write_f64(*value.as_f64());
      return;
    case JsonValue::Kind::String:
      write_string(*value.as_string());
      return;
    case JsonValue::Kind::List:
      begin_list();
      for (const JsonValue& element : *value.as_list()) write_value(element);
      end_list();
      return;
    case JsonValue::Kind::Object:
      begin_object();
      write_other_members(*value.as_object());
      end_object();
      return;
  }
}

void Writer::write_other_members(const JsonValue::Object& members) {
  // Members come out in the map's own order, so keys are sorted whatever the order of insertion.
  for (const auto& [name, member] : members) {
    key(name);
    write_value(member);
  }
}

void Writer::end_line() {
  // A line may end just between documents, with each object and list closed.
  assert(open_.empty());
  room(1);
  out_.push_back('\n');
}

Result<std::string> Writer::finish() && {
  if (error_) {
    // The text is dropped on an error, so it is wiped here. The resize to full capacity first
    // brings leftover bytes past the end within reach.
    if (options_.wipe_on_growth) {
      out_.resize(out_.capacity());
      ::explicit_bzero(out_.data(), out_.size());
    }
    return std::unexpected(std::move(*error_));
  }
  return std::move(out_);
}

std::string write_json_pretty(const JsonValue& value) {
  Writer writer(WriterOptions{Layout::Pretty, false});
  writer.write_value(value);
  // The result is taken without a check because `write_path` alone records an error, and
  // `write_value` does not call it.
  return *std::move(writer).finish();
}

std::string write_json_compact(const JsonValue& value) {
  Writer writer(WriterOptions{Layout::Compact, false});
  writer.write_value(value);
  return *std::move(writer).finish();
}

void append_json_string(std::string& out, std::string_view text) { append_string(out, text); }

}  // namespace tamsu::json
