// For tests: the record half of a phone simulator. It seals a file into the
// multi-recipient envelope a phone sends, as the phone does and on
// OpenSSL's EVP calls alone (no sealfile code, so the desktop's opener is
// checked against a second making): one payload key under AES-256-GCM, and
// per recipient an ephemeral X25519 agreement, HKDF-SHA256 (salt
// "tamsu-envelope-v2", info "x25519-wrap" ‖ ephemeral public key ‖
// recipient public key) and the payload key wrapped under AES-256-GCM.
// `envelope_vectors.py` beside this folder makes the same bytes with
// python3-cryptography for the vector test.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/json/json.hpp"

namespace tamsu::phone_sync::testing {

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

struct EnvelopeRecipient {
  std::string id;
  Key32 public_key{};
};

// Every random input of one envelope, so a test can fix them.
struct EnvelopeDraw {
  Key32 payload_key{};
  Nonce12 payload_nonce{};
  Key32 ephemeral_secret{};
  Nonce12 wrap_nonce{};
};

inline EnvelopeDraw random_draw() {
  EnvelopeDraw draw;
  RAND_bytes(draw.payload_key.data(), 32);
  RAND_bytes(draw.payload_nonce.data(), 12);
  RAND_bytes(draw.ephemeral_secret.data(), 32);
  RAND_bytes(draw.wrap_nonce.data(), 12);
  return draw;
}

namespace detail {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

inline Key32 x25519_public(const Key32& secret) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32),
           EVP_PKEY_free);
  Key32 pub{};
  std::size_t size = pub.size();
  EVP_PKEY_get_raw_public_key(own.get(), pub.data(), &size);
  return pub;
}

inline Key32 x25519_agree(const Key32& secret, const Key32& peer) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32),
           EVP_PKEY_free);
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), EVP_PKEY_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  Key32 shared{};
  std::size_t size = shared.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1)
    shared.fill(0);
  return shared;
}

inline Key32 hkdf_sha256(const Key32& key, std::string_view salt,
                         const std::vector<std::uint8_t>& info) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  Key32 out{};
  std::size_t size = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                  static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1)
    out.fill(0);
  return out;
}

// Ciphertext followed by the 16-byte tag, no associated data.
inline std::vector<std::uint8_t> aes_gcm(const Key32& key, const Nonce12& nonce,
                                         std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(plain.size() + 16);
  int written = 0;
  int rest = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &rest);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  return out;
}

}  // namespace detail

// The envelope's JSON text, sealed for one recipient with the given draw;
// `schema` other than 2 makes one the desktop must not take for a phone's.
inline std::string phone_envelope(std::string_view payload, const EnvelopeRecipient& to,
                                  const EnvelopeDraw& draw, std::uint32_t schema = 2) {
  const Key32 ephemeral_pub = detail::x25519_public(draw.ephemeral_secret);
  std::vector<std::uint8_t> info{'x', '2', '5', '5', '1', '9', '-', 'w', 'r', 'a', 'p'};
  info.insert(info.end(), ephemeral_pub.begin(), ephemeral_pub.end());
  info.insert(info.end(), to.public_key.begin(), to.public_key.end());
  const Key32 kek = detail::hkdf_sha256(detail::x25519_agree(draw.ephemeral_secret, to.public_key),
                                        "tamsu-envelope-v2", info);
  const std::string_view payload_key(reinterpret_cast<const char*>(draw.payload_key.data()), 32);
  json::JsonValue::Object recipient;
  recipient["kind"] = "x25519";
  recipient["id"] = to.id;
  recipient["ephemeral_pub_b64"] = common::base64_encode(ephemeral_pub);
  recipient["nonce_b64"] = common::base64_encode(draw.wrap_nonce);
  recipient["wrapped_b64"] =
      common::base64_encode(detail::aes_gcm(kek, draw.wrap_nonce, payload_key));
  json::JsonValue::Object envelope;
  envelope["schema_version"] = schema;
  envelope["cipher"] = "aes-256-gcm";
  envelope["nonce_b64"] = common::base64_encode(draw.payload_nonce);
  envelope["ciphertext_b64"] =
      common::base64_encode(detail::aes_gcm(draw.payload_key, draw.payload_nonce, payload));
  json::JsonValue::List list;
  list.emplace_back(std::move(recipient));
  envelope["recipients"] = std::move(list);
  return json::write_json_compact(json::JsonValue(std::move(envelope)));
}

inline std::string phone_envelope(std::string_view payload, const EnvelopeRecipient& to,
                                  std::uint32_t schema = 2) {
  return phone_envelope(payload, to, random_draw(), schema);
}

}  // namespace tamsu::phone_sync::testing
