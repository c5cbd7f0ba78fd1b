// The standard primitives for protocols built beside the sealed files (the
// phone link's pairing and its Bluetooth hand-off): HKDF-SHA256 with its two
// steps apart or together, HMAC-SHA256 over several parts, X25519 and a
// constant-time compare. AES-256-GCM over buffers is cipher.hpp's. One
// implementation of each, over OpenSSL, shared with the sealing code.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

using Digest32 = std::array<std::uint8_t, 32>;

// RFC 5869 extract and expand in one.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
// The pseudorandom key of the extract step.
SecretKey32 hkdf_extract_sha256(ByteView salt, ByteView ikm);
// The expand step from a PRK; `out` at most 255 * 32 bytes.
void hkdf_expand_sha256(const SecretKey32& prk, ByteView info, std::span<std::uint8_t> out);

// HMAC-SHA256 of the parts' concatenation, fed in order without joining them.
Digest32 hmac_sha256_parts(std::span<const std::uint8_t> key,
                           std::initializer_list<ByteView> parts);

// X25519(secret, 9) with the secret clamped as RFC 7748 says.
Digest32 x25519_public_key(std::span<const std::uint8_t, 32> secret);
// X25519(secret, peer); false (and `out` zero) for a low-order peer, whose
// shared secret would be all zeros.
[[nodiscard]] bool x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                                        std::span<const std::uint8_t, 32> peer,
                                        std::span<std::uint8_t, 32> out);

// Looks at every byte pair before deciding, so the time taken says nothing
// about where a received MAC first differs from the expected one.
bool equal_32_constant_time(std::span<const std::uint8_t, 32> a,
                            std::span<const std::uint8_t, 32> b);

// Overwrites with zeros in a way the compiler keeps.
void wipe_bytes(std::span<std::uint8_t> bytes);

}  // namespace tamsu::sealfile
