#include "tamsu/common/hex.hpp"

#include <fmt/format.h>

namespace tamsu::common {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::unexpected(DecodeError{DecodeErrorKind::BadLength, text.size(),
                                       fmt::format("odd hex length {}", text.size())});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = lower_hex_value(text[i]);
    int lo = lower_hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(DecodeError{DecodeErrorKind::BadCharacter, at,
                                         fmt::format("invalid hex character at {}", at)});
    }
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (lower_hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace tamsu::common
