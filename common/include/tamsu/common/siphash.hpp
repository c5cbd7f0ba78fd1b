// SipHash-1-3 (one compression round, three finalisation rounds) under a
// 128-bit key given as 16 bytes, the first eight read little-endian as k0.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tamsu::common {

using SipHashKey = std::array<std::uint8_t, 16>;

std::uint64_t siphash13(const SipHashKey& key, std::string_view bytes);

}  // namespace tamsu::common
