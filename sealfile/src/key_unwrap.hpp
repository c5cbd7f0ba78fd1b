// Unwrapping for a caller that already has the content secret's public key
// (the sealing state keeps one beside each held secret): each X25519 public
// key found again costs as much as the key agreement itself. Internal to
// the library; `own` must be the public key of `secret`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/keys.hpp"

namespace tamsu::sealfile::detail {

[[nodiscard]] std::expected<SecretBytes, SealError> unwrap_with_known_public_key(
    const ContentSecret& secret, const ContentPublicKey& own, ByteView purpose,
    std::span<const std::uint8_t, 32> ephemeral_pub, const std::array<std::uint8_t, 12>& nonce,
    ByteView wrapped);

[[nodiscard]] std::expected<SessionKey, SealError> read_key_file_with_known_public_key(
    const ContentSecret& secret, const ContentPublicKey& own, ByteView bytes);

}  // namespace tamsu::sealfile::detail
