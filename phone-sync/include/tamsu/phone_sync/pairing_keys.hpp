// The pairing key a window shows, its text forms, and the key schedule the
// pairing exchange shares with the phone: every byte layout and derivation,
// pure functions of their inputs so both devices compute the same bytes.
// Length prefixes and the port are 16-bit little-endian. Keys and secrets
// derived here are wiped when their owners go.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/primitives.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::phone_sync {

using ByteView = std::span<const std::uint8_t>;
using View16 = std::span<const std::uint8_t, 16>;
using View32 = std::span<const std::uint8_t, 32>;
using Digest32 = sealfile::Digest32;

inline constexpr std::size_t kPairingKeySize = 10;
inline constexpr std::size_t kPhoneBlobSize = 80;
inline constexpr std::size_t kDesktopNameMaxBytes = 255;
inline constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Ten bytes from the secure random source, wiped with the window.
class PairingKey {
 public:
  PairingKey() = default;  // all zeros
  explicit PairingKey(std::span<const std::uint8_t, kPairingKeySize> bytes);
  static PairingKey random();
  ~PairingKey();
  PairingKey(const PairingKey&) = delete;
  PairingKey& operator=(const PairingKey&) = delete;
  PairingKey(PairingKey&& other) noexcept;
  PairingKey& operator=(PairingKey&& other) noexcept;
  std::span<const std::uint8_t, kPairingKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kPairingKeySize> bytes_{};
};

// The text forms; each comes back in a buffer that is wiped when it goes,
// since each but the tag carries the whole key.
std::string_view text_of(const sealfile::SecretBytes& text);
// 16 characters of Crockford base32, the key read big-endian 5 bits at a time.
sealfile::SecretBytes pairing_code(const PairingKey& key);
// The code in four groups of four joined by "-".
sealfile::SecretBytes pairing_key_text(const PairingKey& key);
// "tamsu-pair:2:{code}@{host}:{port}", the host copied as it is.
sealfile::SecretBytes pairing_qr_text(const PairingKey& key, std::string_view host,
                                      std::uint16_t port);
// Two characters from the first 10 bits of SHA-256(tag label || key): safe
// to advertise, shared by many keys.
std::string pairing_key_tag(const PairingKey& key);

// The host name cut to at most 255 bytes at a UTF-8 character boundary.
std::string desktop_name_for_pairing(std::string_view host_name);

// device id (16) || Ed25519 key (32) || SHA-256(certificate).
std::array<std::uint8_t, kPhoneBlobSize> phone_blob(View16 device_id, View32 ed25519_public,
                                                    ByteView certificate_der);

// HMAC under HKDF(exchange salt, K, commitment-key info) over the commitment
// prefix, P, the phone's ephemeral key and nonce.
Digest32 start_commitment(const PairingKey& key, std::span<const std::uint8_t, kPhoneBlobSize> blob,
                          View32 phone_ephemeral, View32 phone_nonce);

struct DesktopBlobInput {
  View16 device_id;
  View32 ed25519_public;
  View32 x25519_public;
  View32 tls_key_fingerprint;
  std::string_view name;  // at most 255 bytes (desktop_name_for_pairing)
  std::string_view host;
  std::uint16_t port = 0;
};
// None when the name or the host does not fit its 16-bit length (a name
// over 255 bytes counts as not fitting).
std::optional<std::vector<std::uint8_t>> desktop_blob(const DesktopBlobInput& input);

struct TranscriptInput {
  std::span<const std::uint8_t, kPhoneBlobSize> phone_blob;
  ByteView desktop_blob;
  View32 phone_ephemeral;
  View32 desktop_ephemeral;
  View32 phone_nonce;
  View32 desktop_nonce;
};
// None only for a desktop blob past 65535 bytes, which desktop_blob never makes.
std::optional<std::vector<std::uint8_t>> pairing_transcript(const TranscriptInput& input);

struct ConfirmationAndSecret {
  Digest32 confirmation;         // cD
  sealfile::SecretKey32 secret;  // S
};
// HKDF-Extract(exchange salt, K || Z).
sealfile::SecretKey32 exchange_prk(const PairingKey& key, View32 shared_secret);
// From that PRK the confirmation key and S expand
// it with their info and SHA-256(T); cD = HMAC(confirmation key, T).
ConfirmationAndSecret confirm_and_secret(const PairingKey& key, View32 shared_secret,
                                         ByteView transcript);

// HMAC under HKDF(link salt, S, MAC info) over the body as it travels.
Digest32 pair_mac(const sealfile::SecretKey32& secret, ByteView body);

struct PhoneLinkValues {
  sealfile::SecretKey32 payload_key;
  std::string service_uuid;
  std::string wake_uuid;
  std::string address_uuid;
};
PhoneLinkValues phone_link_values(const sealfile::SecretKey32& secret, View32 desktop_ed25519,
                                  View32 phone_ed25519);

// 16 bytes with the version-4 and RFC 4122 variant bits set, as 8-4-4-4-12
// lower-case hexadecimal.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> bytes);

using sealfile::equal_32_constant_time;
using sealfile::hmac_sha256_parts;

}  // namespace tamsu::phone_sync
