// For tests: the phone's own pairing key schedule, written apart from the
// desktop's (pairing_keys.cpp) so that a pairing checked with it shows the
// two sides agree, not that one piece of code agrees with itself. HKDF is
// RFC 5869's extract and expand over libsodium's HMAC-SHA-256; SHA-256,
// X25519 and Ed25519 are libsodium's. Only the label bytes are shared, as
// constants from protocol_labels.hpp. Checked against RFC 5869's vectors
// and python3-cryptography's (pairing_keys_test.cpp).
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/phone_sync/protocol_labels.hpp"

namespace tamsu::phone_sync::testing::phone_keys {

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;
using In = std::span<const std::uint8_t>;

inline bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

inline In text(std::string_view t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

inline Bytes cat(std::initializer_list<In> parts) {
  Bytes out;
  for (In part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes le16(std::size_t value) {
  return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)};
}

inline Bytes32 sha256(In data) {
  sodium_ready();
  Bytes32 out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

inline Bytes32 hmac(In key, In data) {
  sodium_ready();
  crypto_auth_hmacsha256_state state;
  const std::uint8_t none = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &none : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.empty() ? &none : data.data(), data.size());
  Bytes32 out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

// RFC 5869, section 2.2: PRK = HMAC(salt, IKM).
inline Bytes32 hkdf_extract(In salt, In ikm) { return hmac(salt, ikm); }

// RFC 5869, section 2.3: T(i) = HMAC(PRK, T(i-1) || info || i), L bytes.
inline Bytes hkdf_expand(In prk, In info, std::size_t length) {
  Bytes out;
  Bytes32 block{};
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    const Bytes message = cat({counter == 1 ? In{} : In(block), info, In(&counter, 1)});
    block = hmac(prk, message);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

inline Bytes hkdf(In salt, In ikm, In info, std::size_t length) {
  const Bytes32 prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk, info, length);
}

inline Bytes32 first32(const Bytes& bytes) {
  Bytes32 out{};
  std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(32, bytes.size()));
  return out;
}

// X25519 ------------------------------------------------------------------

inline Bytes32 x25519_public(In secret) {
  sodium_ready();
  Bytes32 out{};
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

// None for an all-zero result (libsodium refuses it).
inline std::optional<Bytes32> x25519(In secret, In peer_public) {
  sodium_ready();
  Bytes32 out{};
  if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) return std::nullopt;
  return out;
}

// Ed25519 -----------------------------------------------------------------

struct SigningKeys {
  Bytes32 public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

inline SigningKeys signing_keys_from_seed(In seed) {
  sodium_ready();
  SigningKeys keys;
  crypto_sign_seed_keypair(keys.public_key.data(), keys.secret_key.data(), seed.data());
  return keys;
}

inline std::array<std::uint8_t, crypto_sign_BYTES> sign(const SigningKeys& keys, In message) {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       keys.secret_key.data());
  return signature;
}

inline bool verify(In public_key, In signature, In message) {
  sodium_ready();
  return public_key.size() == crypto_sign_PUBLICKEYBYTES && signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

// The pairing's byte layouts ----------------------------------------------

// P: device id || Ed25519 key || SHA-256(certificate).
inline Bytes phone_blob(In device_id, In ed25519_public, In certificate_der) {
  const Bytes32 digest = sha256(certificate_der);
  return cat({device_id, ed25519_public, digest});
}

// cP = HMAC(HKDF(exchange salt, K, commitment info), prefix || P || eph || nonce).
inline Bytes32 start_commitment(In key, In blob, In phone_ephemeral, In phone_nonce) {
  const Bytes commitment_key =
      hkdf(text(labels::kExchangeSalt), key, text(labels::kCommitmentKeyInfo), 32);
  return hmac(commitment_key,
              cat({text(labels::kCommitmentPrefix), blob, phone_ephemeral, phone_nonce}));
}

struct DesktopFields {
  Bytes device_id;
  Bytes ed25519_public;
  Bytes x25519_public;
  Bytes tls_key_fingerprint;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

// D, its texts after 16-bit little-endian lengths, the port last.
inline Bytes desktop_blob(const DesktopFields& d) {
  return cat({d.device_id, d.ed25519_public, d.x25519_public, d.tls_key_fingerprint,
              le16(d.name.size()), text(d.name), le16(d.host.size()), text(d.host), le16(d.port)});
}

inline Bytes transcript(In phone_blob, In desktop_blob, In phone_ephemeral, In desktop_ephemeral,
                        In phone_nonce, In desktop_nonce) {
  return cat({text(labels::kTranscriptPrefix), le16(phone_blob.size()), phone_blob,
              le16(desktop_blob.size()), desktop_blob, phone_ephemeral, desktop_ephemeral,
              phone_nonce, desktop_nonce});
}

struct Exchange {
  Bytes32 prk{};
  Bytes32 confirmation{};  // cD
  Bytes32 secret{};        // S
};

// PRK = Extract(exchange salt, K || Z); h = SHA-256(T); the confirmation
// key and S expand PRK with their label and h; cD = HMAC(confirmation key, T).
inline Exchange exchange(In key, In shared_secret, In transcript_bytes) {
  Exchange out;
  out.prk = hkdf_extract(text(labels::kExchangeSalt), cat({key, shared_secret}));
  const Bytes32 h = sha256(transcript_bytes);
  const Bytes confirmation_key =
      hkdf_expand(out.prk, cat({text(labels::kConfirmationInfo), h}), 32);
  out.secret = first32(hkdf_expand(out.prk, cat({text(labels::kSecretInfo), h}), 32));
  out.confirmation = hmac(confirmation_key, transcript_bytes);
  return out;
}

inline Bytes32 pair_mac(In secret, In body) {
  const Bytes mac_key = hkdf(text(labels::kLinkSalt), secret, text(labels::kMacInfo), 32);
  return hmac(mac_key, body);
}

inline std::string uuid_v4(Bytes raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 0x0F];
  }
  return out;
}

struct Link {
  Bytes32 payload_key{};
  std::string service_uuid;
  std::string wake_uuid;
  std::string address_uuid;
};

// From PRK = Extract(link salt, S), each value expands with its label and
// both Ed25519 keys, the desktop's first.
inline Link link(In secret, In desktop_ed25519, In phone_ed25519) {
  const Bytes32 prk = hkdf_extract(text(labels::kLinkSalt), secret);
  auto expand = [&](std::string_view label, std::size_t length) {
    return hkdf_expand(prk, cat({text(label), desktop_ed25519, phone_ed25519}), length);
  };
  Link out;
  out.payload_key = first32(expand(labels::kPayloadInfo, 32));
  out.service_uuid = uuid_v4(expand(labels::kServiceInfo, 16));
  out.wake_uuid = uuid_v4(expand(labels::kWakeInfo, 16));
  out.address_uuid = uuid_v4(expand(labels::kAddressInfo, 16));
  return out;
}

}  // namespace tamsu::phone_sync::testing::phone_keys
