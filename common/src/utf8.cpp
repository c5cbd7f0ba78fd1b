#include "tamsu/common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tamsu::common {
namespace {

std::uint8_t byte_at(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]);
}

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view text, std::size_t at) {
  const std::uint8_t lead = byte_at(text, at);
  if (lead < 0x80) return Utf8Step{lead, 1, true, false};
  std::size_t need = 0;
  // The second byte's range is narrower after some leads: that is what
  // rules out overlong forms, surrogates and values past U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return Utf8Step{};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (at + i >= text.size()) return Utf8Step{kReplacementCharacter, i, false, true};
    const std::uint8_t b = byte_at(text, at + i);
    const std::uint8_t min = i == 1 ? low : std::uint8_t{0x80};
    const std::uint8_t max = i == 1 ? high : std::uint8_t{0xBF};
    // The byte that breaks the sequence is not part of it: it starts the
    // next step.
    if (b < min || b > max) return Utf8Step{kReplacementCharacter, i, false, false};
    value = (value << 6) | (b & 0x3Fu);
  }
  return Utf8Step{value, need + 1, true, false};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // Eight ASCII bytes at a time: the common case of every stored text.
    if (text.size() - at >= 8) {
      std::uint64_t block = 0;
      std::memcpy(&block, text.data() + at, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    // The short rest of a text, and short keys and names whole, byte by
    // byte without a call for each.
    if (byte_at(text, at) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::optional<Utf8Error> check_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    if (!step.valid) {
      Utf8Error error{at, std::nullopt};
      if (!step.truncated) error.error_length = step.length;
      return error;
    }
    at += step.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, at);
    out += step.valid ? bytes.substr(at, step.length) : kReplacementUtf8;
    at += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_to_utf16_lossy(std::string_view bytes, std::span<char16_t> out) {
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, at);
    at += step.length;
    const char32_t c = step.code_point;
    if (c < 0x10000) {
      out[written++] = static_cast<char16_t>(c);
      continue;
    }
    out[written++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out[written++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  return written;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) at += decode_utf8_at(text, at).length;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < count && at < text.size(); ++k) {
    at += decode_utf8_at(text, at).length;
  }
  return text.substr(0, at);
}

namespace {

// How one character of outside text is shown: a control character by an
// escape, so a value can never start a new log line or hide what follows;
// an ill-formed part as U+FFFD.
void append_shown(std::string& out, const Utf8Step& step) {
  const char32_t c = step.code_point;
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    append_utf8(out, step.valid ? c : kReplacementCharacter);
  }
}

}  // namespace

std::string echoed_text(std::string_view text) {
  std::string out;
  std::string piece;
  std::size_t shown = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Step step = decode_utf8_at(text, at);
    piece.clear();
    append_shown(piece, step);
    // An escape is ASCII, each byte a character; anything else is one.
    const bool escaped = piece.size() > 1 && piece[0] == '\\';
    const std::size_t chars = escaped ? piece.size() : 1;
    if (shown + chars > kEchoedTextChars) break;
    out += piece;
    shown += chars;
    at += step.length;
  }
  if (at == text.size()) return out;
  return fmt::format("{}\u2026 ({} bytes)", out, text.size());
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    append_shown(out, step);
    at += step.length;
  }
  return out;
}

std::string capped_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Room for the mark and the size, then back to a character's start.
  const std::size_t room = max_bytes > 32 ? max_bytes - 32 : 0;
  return fmt::format("{}\u2026 ({} bytes)", utf8_prefix_within(text, room), text.size());
}

std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode_utf8_at(text, end).length;
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_at(text, 0);
    if (!step.valid || !is_white_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  return text;
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(byte_at(text, start))) --start;
    const Utf8Step step = decode_utf8_at(text, start);
    if (!step.valid || start + step.length != text.size() || !is_white_space(step.code_point)) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace tamsu::common
