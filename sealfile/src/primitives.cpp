/*
 * Forwards the public key derivation, MAC, key agreement, comparison and wiping calls to the
 * detail functions, picking the HKDF mode where extract and expand run apart.
 */
#include "tamsu/sealfile/primitives.hpp"

#include "key_crypto.hpp"

namespace tamsu::sealfile {

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  detail::hkdf_sha256({salt, ikm, info}, out);
}

SecretKey32 hkdf_extract_sha256(ByteView salt, ByteView ikm) {
  SecretKey32 prk;
  detail::hkdf_sha256({salt, ikm, {}, detail::HkdfMode::ExtractOnly}, prk.mutable_bytes());
  return prk;
}

// The extracted key goes in the input-key slot and the salt stays empty, since expanding takes no
// salt; HKDF caps `out` at 255 * 32 = 8160 bytes.
void hkdf_expand_sha256(const SecretKey32& prk, ByteView info, std::span<std::uint8_t> out) {
  detail::hkdf_sha256({{}, prk.bytes(), info, detail::HkdfMode::ExpandOnly}, out);
}

// The parts count as one message in the order given, so their boundaries leave no trace: "ab", "c"
// and "a", "bc" give the same MAC.
Digest32 hmac_sha256_parts(std::span<const std::uint8_t> key,
                           std::initializer_list<ByteView> parts) {
  return detail::hmac_sha256(key, parts);
}

Digest32 x25519_public_key(std::span<const std::uint8_t, 32> secret) {
  return detail::x25519_public(secret);
}

bool x25519_shared_secret(std::span<const std::uint8_t, 32> secret,
                          std::span<const std::uint8_t, 32> peer, std::span<std::uint8_t, 32> out) {
  return detail::x25519_shared(secret, peer, out);
}

bool equal_32_constant_time(std::span<const std::uint8_t, 32> a,
                            std::span<const std::uint8_t, 32> b) {
  return detail::equal_ct(a, b);
}

void wipe_bytes(std::span<std::uint8_t> bytes) { detail::wipe(bytes); }

}  // namespace tamsu::sealfile
