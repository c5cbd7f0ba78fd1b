// The raw primitives under content keys, wraps and recovery records: X25519,
// HKDF-SHA256, PBKDF2-HMAC-SHA256 and the secure random source, all through
// OpenSSL. Internal to the library; the public operations wipe what these
// return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tamsu::sealfile::detail {

using Bytes32 = std::array<std::uint8_t, 32>;

// Clears the three low bits of byte 0 and the top bit of byte 31, sets bit 6
// of byte 31.
void clamp_x25519(std::span<std::uint8_t, 32> scalar);

// X25519(clamped secret, 9).
Bytes32 x25519_public(std::span<const std::uint8_t, 32> secret);

// X25519(clamped secret, peer). False when the peer is a low-order point,
// that is when the shared secret would be all zeros; `out` is zeroed then.
bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
                   std::span<std::uint8_t, 32> out);

// Both steps of RFC 5869, or one of them: extract ignores `info` and gives
// the 32-byte PRK; expand takes the PRK as `ikm` and ignores `salt`.
enum class HkdfMode { ExtractAndExpand, ExtractOnly, ExpandOnly };

struct HkdfInput {
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> ikm;
  std::span<const std::uint8_t> info;
  HkdfMode mode = HkdfMode::ExtractAndExpand;
};
void hkdf_sha256(const HkdfInput& input, std::span<std::uint8_t> out);

// HMAC-SHA256 of the parts' concatenation, fed in order.
Bytes32 hmac_sha256(std::span<const std::uint8_t> key,
                    std::initializer_list<std::span<const std::uint8_t>> parts);

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out);

// Fills `out` from OpenSSL's DRBG, which keeps one generator per thread and
// reseeds it from the operating system.
void random_bytes(std::span<std::uint8_t> out);

bool all_zero(std::span<const std::uint8_t> bytes);

// Constant-time equality of two equally long buffers.
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

void wipe(std::span<std::uint8_t> bytes);

}  // namespace tamsu::sealfile::detail
