#include "key_crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace tamsu::sealfile::detail {
namespace {

// OpenSSL fails on valid input only when memory or its providers are gone;
// nothing sensible can go on then.
void require(bool ok, const char* what) {
  if (ok) {
    return;
  }
  std::fprintf(stderr, "sealfile: %s failed\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL clamps on its own; the explicit clamped copy keeps what enters
// the multiplication obvious and is wiped with the key object.
Pkey private_key(std::span<const std::uint8_t, 32> secret) {
  Bytes32 clamped;
  std::copy(secret.begin(), secret.end(), clamped.begin());
  clamp_x25519(clamped);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
  wipe(clamped);
  require(key != nullptr, "X25519 private key");
  return key;
}

}  // namespace

void clamp_x25519(std::span<std::uint8_t, 32> scalar) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

Bytes32 x25519_public(std::span<const std::uint8_t, 32> secret) {
  Pkey key = private_key(secret);
  Bytes32 out{};
  std::size_t len = out.size();
  require(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == out.size(),
          "X25519 public key");
  return out;
}

bool x25519_shared(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
                   std::span<std::uint8_t, 32> out) {
  wipe(out);
  Pkey own = private_key(secret);
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  require(other != nullptr, "X25519 peer key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  require(ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1, "X25519 derive set-up");
  require(EVP_PKEY_derive_set_peer(ctx.get(), other.get()) == 1, "X25519 peer");
  std::size_t len = out.size();
  // OpenSSL refuses to derive when the result is all zeros (a low-order
  // peer); the explicit check below does not rely on that.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    wipe(out);
    return false;
  }
  if (all_zero(out)) {
    return false;
  }
  return true;
}

void hkdf_sha256(const HkdfInput& input, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  require(kdf != nullptr, "HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  require(ctx != nullptr, "HKDF context");
  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers in its parameter records but only reads them.
  auto* salt = const_cast<std::uint8_t*>(input.salt.data());
  auto* ikm = const_cast<std::uint8_t*>(input.ikm.data());
  auto* info = const_cast<std::uint8_t*>(input.info.data());
  int mode = input.mode == HkdfMode::ExtractOnly  ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY
             : input.mode == HkdfMode::ExpandOnly ? EVP_KDF_HKDF_MODE_EXPAND_ONLY
                                                  : EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  // An empty salt or info is left out: OpenSSL refuses an empty octet
  // string for them, and RFC 5869 treats a missing one as empty (a salt
  // of zeros).
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  if (!input.salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, input.salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, input.ikm.size());
  if (!input.info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, input.info.size());
  params[n] = OSSL_PARAM_construct_end();
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF");
}

Bytes32 hmac_sha256(std::span<const std::uint8_t> key,
                    std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  require(mac != nullptr, "HMAC fetch");
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  require(ctx != nullptr, "HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  require(EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1, "HMAC init");
  for (std::span<const std::uint8_t> part : parts) {
    require(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1, "HMAC update");
  }
  Bytes32 out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size(),
          "HMAC final");
  return out;
}

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
  require(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                            static_cast<int>(password.size()), salt.data(),
                            static_cast<int>(salt.size()), static_cast<int>(iterations),
                            EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1,
          "PBKDF2");
}

void random_bytes(std::span<std::uint8_t> out) {
  require(RAND_bytes(out.data(), static_cast<int>(out.size())) == 1, "random source");
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) {
    acc |= b;
  }
  return acc == 0;
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

}  // namespace tamsu::sealfile::detail
