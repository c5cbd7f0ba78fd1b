#include "tamsu/common/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tamsu::common {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int kInvalid = -1;

using Table = std::array<int, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t n = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

DecodeError error(DecodeErrorKind kind, std::size_t position, std::string_view what) {
  return DecodeError{kind, position, fmt::format("{} at {}", what, position)};
}

// Decodes `text` whose length the caller has checked: with `padded`, a
// multiple of 4 whose last group may end in "=" or "=="; without, any length
// that is not 1 more than a multiple of 4.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                                           const Table& table,
                                                                           bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (data_len >= 1 && text[data_len - 1] == '=') --data_len;
    if (data_len >= 1 && text[data_len - 1] == '=') --data_len;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i >= data_len) continue;  // the trailing padding checked above
    if (c == '=')
      return std::unexpected(error(DecodeErrorKind::BadPadding, i, "misplaced base64 padding"));
    if (table[static_cast<unsigned char>(c)] == kInvalid) {
      return std::unexpected(error(DecodeErrorKind::BadCharacter, i, "invalid base64 character"));
    }
  }
  std::size_t tail = data_len % 4;
  if (tail == 1)
    return std::unexpected(error(DecodeErrorKind::BadLength, data_len, "truncated base64"));
  if (padded && tail != 0 && text.size() - data_len != 4 - tail) {
    return std::unexpected(error(DecodeErrorKind::BadPadding, data_len, "wrong base64 padding"));
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  auto value = [&](std::size_t i) {
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t n = (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  if (tail == 2) {
    if ((value(i + 1) & 0x0F) != 0) {
      return std::unexpected(
          error(DecodeErrorKind::NonCanonical, i + 1, "non-canonical base64 ending"));
    }
    out.push_back(static_cast<std::uint8_t>((value(i) << 2) | (value(i + 1) >> 4)));
  } else if (tail == 3) {
    if ((value(i + 2) & 0x03) != 0) {
      return std::unexpected(
          error(DecodeErrorKind::NonCanonical, i + 2, "non-canonical base64 ending"));
    }
    std::uint32_t n = (value(i) << 10) | (value(i + 1) << 4) | (value(i + 2) >> 2);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(
        error(DecodeErrorKind::BadLength, text.size(), "base64 length not a multiple of 4"));
  }
  return decode(text, kStandardTable, true);
}

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode_unpadded(
    std::string_view text) {
  return decode(text, kUrlSafeTable, false);
}

}  // namespace tamsu::common
