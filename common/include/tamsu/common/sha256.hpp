// SHA-256 of bytes in memory, for content hashes that are not secrets
// (policy hash sources, file digests).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamsu::common {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

}  // namespace tamsu::common
