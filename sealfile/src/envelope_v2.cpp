/*
 * Opens version 2 envelopes, in which one payload key is wrapped separately for each recipient.
 * open_envelope_v2 reads the version, then the full record, picks this machine's entry, unwraps
 * the payload key through open_recipient_wrap and decrypts the payload with it. Both decryptions
 * go through open_b64_ciphertext, so a wrap and a payload fail in the same ways. No decryption
 * starts until the whole JSON text has parsed, and failures are returned as EnvelopeError values.
 */
#include <algorithm>

#include "key_crypto.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/labels.hpp"

namespace tamsu::sealfile {
namespace {

// Listing the version alone lets an envelope of another layout be read this far, as members
// outside the table are skipped.
constexpr json::Field kVersionFields[] = {{"schema_version"}};
constexpr json::RecordSpec kVersionSpec{"Version", kVersionFields};

// The position in this table is the number the switch in read_recipient receives, so the two must
// change together. The ephemeral key is optional so that an entry without one stays readable: it
// may belong to another machine, and a missing required member fails the whole file.
constexpr json::Field kRecipientFields[] = {{"kind"},
                                            {"id"},
                                            {"ephemeral_pub_b64", json::Presence::Optional},
                                            {"nonce_b64"},
                                            {"wrapped_b64"}};
constexpr json::RecordSpec kRecipientSpec{"Recipient", kRecipientFields};

constexpr json::Field kEnvelopeV2Fields[] = {
    {"schema_version"}, {"cipher"}, {"nonce_b64"}, {"ciphertext_b64"}, {"recipients"}};
constexpr json::RecordSpec kEnvelopeV2Spec{"EnvelopeV2", kEnvelopeV2Fields};

struct Version {
  std::uint32_t schema_version = 0;
};

void read_version(json::Reader& r, Version& version) {
  r.read_record(kVersionSpec, [&](std::size_t) { version.schema_version = r.read_u32(); });
}

void read_recipient(json::Reader& r, EnvelopeRecipient& recipient) {
  r.read_record(kRecipientSpec, [&](std::size_t field) {
    switch (field) {
      case 0:
        recipient.kind = r.read_string();
        break;
      case 1:
        recipient.id = r.read_string();
        break;
      case 2:
        recipient.ephemeral_pub_b64 = r.read_optional([&] { return r.read_string(); });
        break;
      case 3:
        recipient.nonce_b64 = r.read_string();
        break;
      case 4:
        recipient.wrapped_b64 = r.read_string();
        break;
    }
  });
}

void read_envelope_v2(json::Reader& r, EnvelopeV2& envelope) {
  r.read_record(kEnvelopeV2Spec, [&](std::size_t field) {
    switch (field) {
      case 0:
        envelope.schema_version = r.read_u32();
        break;
      case 1:
        envelope.cipher = r.read_string();
        break;
      case 2:
        envelope.nonce_b64 = r.read_string();
        break;
      case 3:
        envelope.ciphertext_b64 = r.read_string();
        break;
      case 4:
        r.read_list([&] {
          EnvelopeRecipient recipient;
          read_recipient(r, recipient);
          envelope.recipients.push_back(std::move(recipient));
        });
        break;
    }
  });
}

// Recovers the payload key from one entry. The entry must have an ephemeral key, since the
// optional is dereferenced unchecked; open_envelope_v2 tests for it first. The length of the
// recovered key is left to the caller.
[[nodiscard]] std::expected<SecretBytes, EnvelopeError> open_recipient_wrap(
    const EnvelopeRecipient& entry, const SecretKey32& secret_key) {
  auto decoded = common::base64_decode(*entry.ephemeral_pub_b64);
  if (!decoded) return std::unexpected(EnvelopeError::base64(decoded.error().text));
  if (decoded->size() != 32)
    return std::unexpected(EnvelopeError::cipher("ephemeral public key length"));
  std::array<std::uint8_t, 32> ephemeral_pub{};
  std::copy(decoded->begin(), decoded->end(), ephemeral_pub.begin());

  // Copies of the secret key and the shared secret are wiped when they go.
  SecretKey32 own_secret = secret_key.clone();
  // The entry does not store the recipient's public key, so it is computed again from the secret.
  // The sender put it after the ephemeral key when deriving the wrapping key, and another order
  // would give another key.
  const detail::Bytes32 own_pub = detail::x25519_public(own_secret.bytes());
  DerivedKey shared;
  // A low-order ephemeral key gives an all-zero shared secret, which anyone
  // could compute: such a wrap is refused like one that does not verify.
  if (!detail::x25519_shared(own_secret.bytes(), ephemeral_pub, shared.mutable_bytes())) {
    return std::unexpected(EnvelopeError::authentication_failed());
  }
  DerivedKey kek = derive_envelope_kek({shared, bytes_of(X25519_WRAP_LABEL), ephemeral_pub,
                                        std::span<const std::uint8_t, 32>(own_pub)});
  return open_b64_ciphertext(entry.nonce_b64, entry.wrapped_b64, kek);
}

}  // namespace

json::Result<EnvelopeV2> deserialize_envelope_v2(std::string_view bytes) {
  return json::read_json_record<EnvelopeV2>(bytes, read_envelope_v2);
}

// Requires the full layout and not just the number, so an envelope without a cipher gives false.
// An empty recipient list still passes: the answer says nothing about who can open the file.
bool is_envelope_v2(std::string_view bytes) {
  auto envelope = deserialize_envelope_v2(bytes);
  return envelope && envelope->schema_version == 2;
}

std::expected<SecretBytes, EnvelopeError> open_b64_ciphertext(std::string_view nonce_b64,
                                                              std::string_view ciphertext_b64,
                                                              const SecretKey32& key) {
  auto nonce = common::base64_decode(nonce_b64);
  if (!nonce) return std::unexpected(EnvelopeError::base64(nonce.error().text));
  auto sealed = common::base64_decode(ciphertext_b64);
  if (!sealed) return std::unexpected(EnvelopeError::base64(sealed.error().text));
  // Must come before the copy, since n has a fixed size and a longer nonce would be written past
  // its end.
  if (nonce->size() != kNonceSize) return std::unexpected(EnvelopeError::cipher("nonce length"));
  Nonce n{};
  std::copy(nonce->begin(), nonce->end(), n.begin());
  // The empty third argument is the associated data and must match what sealing used. A ciphertext
  // shorter than the tag and a tag that does not verify give the same error.
  auto opened = aes_gcm_open(key, n, {}, *sealed);
  if (!opened) return std::unexpected(EnvelopeError::authentication_failed());
  return std::move(*opened);
}

std::expected<SecretBytes, EnvelopeError> open_envelope_v2(std::string_view bytes,
                                                           const SecretKey32& secret_key,
                                                           std::string_view device_id) {
  // The version is read alone first, so an unknown layout is named as such
  // before its missing members are.
  auto version = json::read_json_record<Version>(bytes, read_version);
  if (!version) return std::unexpected(EnvelopeError::json(version.error().to_string()));
  if (version->schema_version != 2) {
    return std::unexpected(EnvelopeError::unsupported_schema(version->schema_version));
  }
  auto envelope = deserialize_envelope_v2(bytes);
  if (!envelope) return std::unexpected(EnvelopeError::json(envelope.error().to_string()));

  auto entry = std::find_if(
      envelope->recipients.begin(), envelope->recipients.end(),
      [&](const EnvelopeRecipient& r) { return r.kind == "x25519" && r.id == device_id; });
  if (entry == envelope->recipients.end() || !entry->ephemeral_pub_b64) {
    return std::unexpected(EnvelopeError::not_a_recipient());
  }
  auto payload_key = open_recipient_wrap(*entry, secret_key);
  if (!payload_key) return std::unexpected(std::move(payload_key.error()));
  // A wrap that verifies can still hold the wrong number of bytes: a 16-byte key unwraps without
  // error and is refused here.
  auto key = SecretKey32::from_bytes(payload_key->span());
  if (!key) return std::unexpected(EnvelopeError::cipher("data key length"));
  return open_b64_ciphertext(envelope->nonce_b64, envelope->ciphertext_b64, *key);
}

}  // namespace tamsu::sealfile
