// The passphrase envelope, in which the vault keeps its key set and other
// profile records follow the vault passphrase, and the reading of the
// multi-recipient envelopes that paired phones send. Both are stateless:
// any thread may call anything here at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

enum class EnvelopeErrorKind : std::uint8_t {
  PassphraseTooShort,
  PassphraseTooWeak,
  AuthenticationFailed,
  NotARecipient,
  UnsupportedSchema,
  Kdf,
  Cipher,
  Base64,
  Json,
};

struct EnvelopeError {
  EnvelopeErrorKind kind = EnvelopeErrorKind::AuthenticationFailed;
  // PassphraseTooShort: characters counted and the minimum.
  std::uint64_t chars = 0;
  std::uint64_t minimum = 0;
  // PassphraseTooWeak: the estimator's score (0 to 2).
  std::uint8_t score = 0;
  // UnsupportedSchema: the version read.
  std::uint32_t schema_version = 0;
  // The weak passphrase's warning, the Kdf or Cipher text, or the Base64
  // decoder's or JSON reader's description.
  std::string text;

  static EnvelopeError too_short(std::uint64_t chars, std::uint64_t minimum);
  static EnvelopeError too_weak(std::string warning, std::uint8_t score);
  static EnvelopeError authentication_failed();
  static EnvelopeError not_a_recipient();
  static EnvelopeError unsupported_schema(std::uint32_t version);
  static EnvelopeError kdf(std::string text);
  static EnvelopeError cipher(std::string text);
  static EnvelopeError base64(std::string description);
  static EnvelopeError json(std::string description);

  bool operator==(const EnvelopeError&) const = default;
};

// "passphrase is too short: 21 chars (minimum 22)" and the others.
std::string display_envelope_error(const EnvelopeError& error);

// ------------------------------------------------------------ passphrase

inline constexpr std::size_t kMinPassphraseChars = 22;

// Argon2id costs. Opening refuses stored costs beyond 1 GiB of memory, 16
// passes or 16 lanes, so a tampered record cannot exhaust the machine.
struct KdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 4;
  bool operator==(const KdfParams&) const = default;
};

struct Envelope {
  std::uint32_t schema_version = 1;
  std::string kdf = "argon2id";
  KdfParams kdf_params;
  std::string salt_b64;
  std::string nonce_b64;
  // AES-256-GCM ciphertext followed by its 16-byte tag.
  std::string ciphertext_b64;
  bool operator==(const Envelope&) const = default;
};

// The record codec: members in declaration order; the reader takes them in
// any order, skips unknown ones and refuses duplicates and missing ones.
void write_envelope(json::Writer& writer, const Envelope& envelope);
void read_envelope(json::Reader& reader, Envelope& envelope);
[[nodiscard]] std::expected<Envelope, EnvelopeError> deserialize_envelope(std::string_view bytes);

// Refuses a passphrase the estimator scores below 3 (checked first), then
// one shorter than 22 characters (Unicode scalar values).
[[nodiscard]] std::expected<Envelope, EnvelopeError> seal_with_passphrase(
    std::span<const std::uint8_t> payload, std::string_view passphrase);
// Applies neither rule, so every passphrase once accepted keeps opening.
[[nodiscard]] std::expected<SecretBytes, EnvelopeError> open_with_passphrase(
    const Envelope& envelope, std::string_view passphrase);
// Argon2id v0x13, 32 bytes, over the passphrase's UTF-8 bytes and the salt.
[[nodiscard]] std::expected<SecretKey32, EnvelopeError> derive_passphrase_key(
    std::string_view passphrase, std::span<const std::uint8_t> salt, const KdfParams& params);

// ------------------------------------------------------------ multi-recipient

struct EnvelopeRecipient {
  std::string kind;
  std::string id;
  std::optional<std::string> ephemeral_pub_b64;
  std::string nonce_b64;
  std::string wrapped_b64;
};

struct EnvelopeV2 {
  std::uint32_t schema_version = 2;
  std::string cipher;
  std::string nonce_b64;
  std::string ciphertext_b64;
  std::vector<EnvelopeRecipient> recipients;
};

// The full layout; any reading fault is a JSON error with its position.
[[nodiscard]] json::Result<EnvelopeV2> deserialize_envelope_v2(std::string_view bytes);

// True when the bytes read as a complete envelope of version 2. Never fails.
bool is_envelope_v2(std::string_view bytes);

// Opens the payload with this machine's X25519 secret key and sync device
// id. The envelope authenticates nothing about its sender: whoever knows
// this machine's public key can make one, so callers accept its payload
// only from an authenticated peer.
[[nodiscard]] std::expected<SecretBytes, EnvelopeError> open_envelope_v2(
    std::string_view bytes, const SecretKey32& secret_key, std::string_view device_id);

// AES-256-GCM without associated data, from Base64 texts.
[[nodiscard]] std::expected<SecretBytes, EnvelopeError> open_b64_ciphertext(
    std::string_view nonce_b64, std::string_view ciphertext_b64, const SecretKey32& key);

}  // namespace tamsu::sealfile
