// Ed25519 (RFC 8032) with the strict verification libsodium gives: one
// implementation for every signer and verifier (the gateway's request
// signatures, the phone-sync records), so that a signature this desktop
// accepts is one the phone's libsodium accepts too. OpenSSL alone accepts
// small-order keys and R values and keys whose y is not reduced; those are
// refused here before its check. No copy of a seed outlives a call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tamsu::sealfile::ed25519 {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

PublicKey public_key_from_seed(std::span<const std::uint8_t, 32> seed);
Signature sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message);
Signature sign(std::span<const std::uint8_t, 32> seed, std::string_view message);

// False for a key that is not 32 bytes, a signature that is not 64, S not
// below the group order, a small-order R or key, a key whose encoding is
// not canonical, and a signature that does not verify.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message);
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
            std::string_view message);

}  // namespace tamsu::sealfile::ed25519
