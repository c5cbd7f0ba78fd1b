// SHA-256 of bytes in memory, for content hashes that are not secrets
// (policy hash sources, file digests).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsu::common {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);

// The first 16 lower-case hexadecimal digits of the digest: the short names
// of phone folders and inbox entries, which never hold the id itself.
std::string sha256_hex(std::string_view bytes);

// "sha256:" and all 64 lower-case hexadecimal digits: the form request
// bodies, uploads and staged files are named and checked by.
std::string sha256_tagged_hex(std::span<const std::uint8_t> bytes);
std::string sha256_tagged_hex(std::string_view bytes);

}  // namespace tamsu::common
