// key.json, the session folder's wrapped session key, and the TSE1 envelope
// that seals a payload of any length to a content public key. Nothing here
// touches shared state; only the conflict-copy reader touches the disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"

namespace tamsu::sealfile {

inline constexpr std::string_view KEY_FILE_NAME = "key.json";

// The members of key.json; it holds nothing secret.
struct KeyFile {
  std::string content_pub_b64;
  std::string ephemeral_pub_b64;
  std::string nonce_b64;
  std::uint32_t v = 1;
  std::string wrapped_b64;
};

// Format "key.json: {reader message}" for any JSON failure (missing or
// duplicate members included), "key.json version {v}" for v other than 1.
[[nodiscard]] std::expected<KeyFile, SealError> deserialize_key_file(ByteView bytes);
// Compact JSON, members in declaration order.
std::string serialize_key_file(const KeyFile& file);

// Canonical standard Base64 of exactly 32 bytes, else Format
// "{field}: not 32 bytes". No white space is removed.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, SealError> decode_b64_field32(
    std::string_view value, std::string_view field);

// The bytes of a new key.json (251 bytes). Fails only for a low-order
// content public key (Auth).
[[nodiscard]] std::expected<std::string, SealError> write_key_file(
    const ContentPublicKey& content_pub, const SessionKey& session_key);
// Checks in the file's order: JSON, content_pub_b64, the secret's public key
// (OtherContentKey before anything is decrypted), ephemeral_pub_b64,
// nonce_b64, wrapped_b64, the unwrap (Auth), the key length.
[[nodiscard]] std::expected<SessionKey, SealError> read_key_file(const ContentSecret& secret,
                                                                 ByteView bytes);
// The content public key the file is wrapped to; the other members are not
// checked.
[[nodiscard]] std::expected<ContentPublicKey, SealError> decode_key_file(ByteView bytes);

// "TSE1", version 1, recipient public key, ephemeral public key, nonce,
// ciphertext and tag: the payload plus 97 bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, SealError> seal_to_public_key(
    const ContentPublicKey& recipient, ByteView context, ByteView payload);
// The same envelope handed to `write` as it is made (header, then the
// ciphertext in pieces of at most 1 MiB, then the tag).
[[nodiscard]] std::expected<void, SealError> seal_to_public_key_streamed(
    const ContentPublicKey& recipient, ByteView context, ByteView payload, const SealSink& write);
// The same envelope for a payload handed over in pieces as it arrives:
// `begin` writes the header, `update` each piece's ciphertext, `finish`
// the tag.
class PublicKeyStreamSealer {
 public:
  [[nodiscard]] static std::expected<PublicKeyStreamSealer, SealError> begin(
      const ContentPublicKey& recipient, ByteView context, const SealSink& write);
  [[nodiscard]] std::expected<void, SealError> update(ByteView payload, const SealSink& write) {
    return sealer_.update(payload, write);
  }
  [[nodiscard]] std::expected<void, SealError> finish(const SealSink& write) {
    return sealer_.finish(write);
  }

 private:
  explicit PublicKeyStreamSealer(GcmStreamSealer sealer) : sealer_(std::move(sealer)) {}
  GcmStreamSealer sealer_;
};
[[nodiscard]] std::expected<SecretBytes, SealError> open_sealed_envelope(
    const ContentSecret& secret, ByteView context, ByteView envelope);
// The bytes before an envelope's ciphertext.
inline constexpr std::size_t kSealedEnvelopeHeader = 81;
// The same envelope given as its header and the rest (ciphertext and tag)
// in `body`, opened where it lies: a large file read straight into `body`
// is opened without a second buffer of its size. `body` then holds the
// payload; on failure it is left as it was for OtherContentKey (and a
// header that is not an envelope's), else wiped and empty.
[[nodiscard]] std::expected<void, SealError> open_sealed_envelope_in_place(
    const ContentSecret& secret, ByteView context, ByteView header, SecretBytes& body);

// The bytes of the next readable file-sync conflict copy of key.json in the
// listing, which stays positioned after it; nothing once the listing ends.
std::optional<std::vector<std::uint8_t>> read_key_json_conflict_copy(
    std::filesystem::directory_iterator& listing, const std::filesystem::path& folder);

// Ordered session keys without repeats; wiped when released.
using CandidateKeys = std::vector<SessionKey>;
// Appends the key unless it equals the primary key or a listed key
// (constant-time comparisons); a refused key is wiped.
void push_candidate_key(CandidateKeys& list, const std::optional<SessionKey>& primary,
                        SessionKey key);

}  // namespace tamsu::sealfile
