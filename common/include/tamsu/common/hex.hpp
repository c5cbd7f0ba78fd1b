// Lower-case hexadecimal, two digits per byte, high nibble first.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/decode_error.hpp"

namespace tamsu::common {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Only lower-case digits are accepted: ids and digests are compared as text,
// so an upper-case spelling of the same bytes must not pass as valid.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(
    std::string_view text);

// True when the text is non-empty lower-case hex of even length.
bool is_lower_hex(std::string_view text);

}  // namespace tamsu::common
