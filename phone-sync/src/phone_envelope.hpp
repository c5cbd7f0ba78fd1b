// For tests: the multi-recipient envelope a phone seals its files in, made
// as the phone makes it: one random payload key under AES-256-GCM, wrapped
// to each recipient's X25519 key through an ephemeral key agreement
// (OpenSSL's EVP calls) and the shared key schedule.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/sealfile/cipher.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/labels.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync::test {

struct EnvelopeRecipient {
  std::string id;
  std::array<std::uint8_t, 32> public_key{};
};

inline std::array<std::uint8_t, 32> x25519_agree(const sealfile::SecretKey32& secret,
                                                 const std::array<std::uint8_t, 32>& peer) {
  std::array<std::uint8_t, 32> shared{};
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  Key own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(), 32),
          EVP_PKEY_free);
  Key other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  std::size_t size = shared.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1)
    shared.fill(0);
  return shared;
}

// The envelope's JSON text; `schema` other than 2 makes one the desktop
// must not take for a phone's envelope.
inline std::string phone_envelope(std::string_view payload, const EnvelopeRecipient& to,
                                  std::uint32_t schema = 2) {
  const sealfile::SecretKey32 payload_key = sealfile::SecretKey32::random();
  const sealfile::Nonce nonce = sealfile::random_nonce();
  const sealfile::ContentKeyPair ephemeral = sealfile::new_content_key_pair();
  const sealfile::DerivedKey shared(x25519_agree(ephemeral.secret, to.public_key));
  const sealfile::DerivedKey kek = sealfile::derive_envelope_kek(
      {shared, syncsafe::as_bytes(sealfile::X25519_WRAP_LABEL), ephemeral.public_key.bytes,
       std::span<const std::uint8_t, 32>(to.public_key)});
  const sealfile::Nonce wrap_nonce = sealfile::random_nonce();
  json::JsonValue::Object recipient;
  recipient["kind"] = "x25519";
  recipient["id"] = to.id;
  recipient["ephemeral_pub_b64"] = common::base64_encode(ephemeral.public_key.bytes);
  recipient["nonce_b64"] = common::base64_encode(wrap_nonce);
  recipient["wrapped_b64"] =
      common::base64_encode(sealfile::aes_gcm_seal(kek, wrap_nonce, {}, payload_key.bytes()));
  json::JsonValue::Object envelope;
  envelope["schema_version"] = static_cast<std::int64_t>(schema);
  envelope["cipher"] = "aes-256-gcm";
  envelope["nonce_b64"] = common::base64_encode(nonce);
  envelope["ciphertext_b64"] = common::base64_encode(
      sealfile::aes_gcm_seal(payload_key, nonce, {}, syncsafe::as_bytes(payload)));
  json::JsonValue::List list;
  list.emplace_back(std::move(recipient));
  envelope["recipients"] = std::move(list);
  return json::write_json_compact(json::JsonValue(std::move(envelope)));
}

}  // namespace tamsu::phone_sync::test
