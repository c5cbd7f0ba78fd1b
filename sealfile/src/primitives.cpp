#include "tamsu/sealfile/primitives.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "key_crypto.hpp"

namespace tamsu::sealfile {
namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "sealfile: %s failed\n", what);
  std::abort();
}

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  detail::hkdf_sha256({salt, ikm, info}, out);
}

SecretKey32 hkdf_extract_sha256(ByteView salt, ByteView ikm) {
  SecretKey32 prk;
  detail::hkdf_sha256({salt, ikm, {}, detail::HkdfMode::ExtractOnly}, prk.mutable_bytes());
  return prk;
}

void hkdf_expand_sha256(const SecretKey32& prk, ByteView info, std::span<std::uint8_t> out) {
  detail::hkdf_sha256({{}, prk.bytes(), info, detail::HkdfMode::ExpandOnly}, out);
}

Digest32 hmac_sha256_parts(std::span<const std::uint8_t> key,
                           std::initializer_list<ByteView> parts) {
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
  for (ByteView part : parts) {
    require(EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1, "HMAC update");
  }
  Digest32 out{};
  std::size_t len = 0;
  require(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size(),
          "HMAC final");
  return out;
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
