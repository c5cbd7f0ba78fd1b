// Content keys and the wrapping of secrets to them.
//
// A content key is the profile's long-lived X25519 key pair. Each session
// folder has its own 32-byte session key, kept in the folder's key.json
// wrapped to the content public key, so anyone who knows the public half can
// seal a session while only the holder of the secret half can open it.
//
// Secret keys are stored unclamped (the raw 32 random bytes); only the
// copies that enter a multiplication are clamped. Every secret type here
// overwrites itself with zeros when it goes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A content public key: not secret, compared and copied freely.
struct ContentPublicKey {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const ContentPublicKey&) const = default;
};

// The distinct 32-byte secrets below share SecretKey32's wiping, but a
// session key can never be passed where a content secret is expected, or
// the other way round.

// The secret half of a content key.
class ContentSecret : public SecretKey32 {
 public:
  using SecretKey32::SecretKey32;
  ContentSecret clone() const { return ContentSecret(bytes()); }
};

// The AES-256-GCM key of one session folder.
class SessionKey : public SecretKey32 {
 public:
  using SecretKey32::SecretKey32;
  SessionKey clone() const { return SessionKey(bytes()); }
};

// A key-encryption key or an X25519 shared secret.
class DerivedKey : public SecretKey32 {
 public:
  using SecretKey32::SecretKey32;
};

// 16 lowercase hex digits of the first 8 bytes of SHA-256(public key).
std::string content_key_id(const ContentPublicKey& public_key);
// Exactly 16 characters, each 0-9 or a-f.
bool is_valid_content_key_id(std::string_view id);

ContentPublicKey public_key_of(const ContentSecret& secret);

struct ContentKeyPair {
  ContentSecret secret;
  ContentPublicKey public_key;
};
ContentKeyPair new_content_key_pair();

// Fresh random bytes for new session keys and for the salt of a sealed
// stream header (random_nonce serves every AES-GCM nonce).
SessionKey random_key();
std::array<std::uint8_t, 7> random_stream_salt();

// One content key as the profile knows it.
struct ContentKeyEntry {
  std::filesystem::path profile_dir;
  // Absent for the legacy layout, whose single key has no id in its names.
  std::optional<std::string> key_id;
  // Present when the key's "pub" file reads and agrees with key_id.
  std::optional<ContentPublicKey> public_key;
};

// "content.{id}.{suffix}" (or "content.{suffix}" without an id) in the
// profile directory.
std::filesystem::path content_key_file_path(const ContentKeyEntry& entry, std::string_view suffix);
// True when the key's "archived" marker is a regular file.
bool content_key_is_archived(const ContentKeyEntry& entry);
// The content keys whose files lie in the profile directory, ordered by id;
// a legacy key sits at its key's id, one without a usable public key last.
// A missing directory lists as empty; a directory that cannot be read is an
// error, never an empty profile.
[[nodiscard]] std::expected<std::vector<ContentKeyEntry>, syncsafe::IoError>
list_content_public_keys(const std::filesystem::path& profile_dir);
ContentKeyEntry content_key_entry_for_public_key(const std::filesystem::path& profile_dir,
                                                 const ContentPublicKey& public_key);
bool secret_matches_content_key(const ContentKeyEntry& entry, const ContentSecret& secret);

// A secret wrapped to an X25519 public key.
struct WrappedKey {
  std::vector<std::uint8_t> wrapped;  // ciphertext, then the 16-byte tag
  std::array<std::uint8_t, 32> ephemeral_pub{};
  std::array<std::uint8_t, 12> nonce{};
};

struct EnvelopeKekInput {
  const DerivedKey& shared_secret;
  ByteView purpose;
  std::span<const std::uint8_t, 32> ephemeral_pub;
  std::span<const std::uint8_t, 32> recipient_pub;
};
// HKDF-SHA256: salt ENVELOPE_LABEL (labels.hpp), key the shared secret, info purpose ||
// ephemeral public key || recipient public key.
DerivedKey derive_envelope_kek(const EnvelopeKekInput& input);

// HKDF-SHA256: salt SESSION_KEY_LABEL (labels.hpp), key the unclamped content secret,
// info the session id's UTF-8 bytes.
SessionKey derive_session_kek(const ContentSecret& secret, std::string_view session_id);

// The first half of a wrap: a fresh ephemeral key, the key it agrees with
// the recipient under `purpose`, and a fresh nonce. Auth for a low-order
// recipient key.
struct WrapStart {
  DerivedKey kek;
  std::array<std::uint8_t, 32> ephemeral_pub{};
  std::array<std::uint8_t, 12> nonce{};
};
[[nodiscard]] std::expected<WrapStart, SealError> begin_wrap_to_public_key(
    const ContentPublicKey& recipient, ByteView purpose);
// Ephemeral-static X25519, HKDF and AES-256-GCM without associated data.
// A low-order recipient key would make the shared secret all zeros, and the
// wrap readable by anyone, so it is refused with Auth.
[[nodiscard]] std::expected<WrappedKey, SealError> wrap_to_public_key(
    const ContentPublicKey& recipient, ByteView purpose, ByteView plaintext);
// Every failure is Auth: another key or purpose, altered bytes, or an
// all-zero shared secret.
[[nodiscard]] std::expected<SecretBytes, SealError> unwrap_with_secret_key(
    const ContentSecret& secret, ByteView purpose, const WrappedKey& wrapped);
// The same over the wrap's parts in place, so a large sealed payload is
// opened without a copy of its ciphertext.
[[nodiscard]] std::expected<SecretBytes, SealError> unwrap_with_secret_key(
    const ContentSecret& secret, ByteView purpose, std::span<const std::uint8_t, 32> ephemeral_pub,
    const std::array<std::uint8_t, 12>& nonce, ByteView wrapped);
// The same with the wrapped bytes opened where they lie in `wrapped`,
// which then holds the plaintext (wiped and empty on failure).
[[nodiscard]] std::expected<void, SealError> unwrap_in_place_with_secret_key(
    const ContentSecret& secret, ByteView purpose, std::span<const std::uint8_t, 32> ephemeral_pub,
    const std::array<std::uint8_t, 12>& nonce, SecretBytes& wrapped);

}  // namespace tamsu::sealfile
