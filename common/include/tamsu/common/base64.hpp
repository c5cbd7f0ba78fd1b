// Strict Base64 (RFC 4648). Decoding refuses anything another encoder would
// not have written: missing or extra padding, white space, characters of the
// other alphabet, and unused bits that are not zero. Every byte string thus
// has exactly one accepted text, which keeps stored values and signatures
// over them stable.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/decode_error.hpp"

namespace tamsu::common {

// Standard alphabet ("+", "/") with "=" padding to a multiple of 4.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(
    std::string_view text);

// URL-safe alphabet ("-", "_") without padding, as bearer tokens use.
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> base64url_decode_unpadded(
    std::string_view text);

}  // namespace tamsu::common
