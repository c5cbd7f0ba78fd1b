#include "tamsu/phone_sync/client_cert_policy.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tls_failure.hpp"

namespace tamsu::phone_sync {

namespace {

std::string policy_error(std::string_view what) {
  return detail::tls_failure(fmt::format("sync tls: {}", what));
}

// Every chain passes here: the phone is recognised by the certificate it
// pinned at pairing, compared above TLS, never by an issuer.
int accept_any_chain(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

std::expected<void, std::string> AnyClientCert::configure(SSL_CTX* ctx) {
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT a phone with no certificate is
  // still served (the pairing routes need no certificate).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, accept_any_chain, nullptr);
  SSL_CTX_set_client_CA_list(ctx, sk_X509_NAME_new_null());
  // The same order as kSignatureSchemes.
  constexpr const char* kSchemes =
      "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
      "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:"
      "rsa_pkcs1_sha256";
  if (SSL_CTX_set1_client_sigalgs_list(ctx, kSchemes) != 1)
    return std::unexpected(policy_error("client signature schemes"));
  return {};
}

std::expected<void, std::string> use_identity_tls(SSL_CTX* ctx,
                                                  const records::SyncIdentity& identity) {
  auto cert = common::base64_decode(identity.tls_cert_der_b64);
  if (!cert) return std::unexpected("sync identity: tls_cert_der_b64 does not decode");
  const unsigned char* in = cert->data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      d2i_X509(nullptr, &in, static_cast<long>(cert->size())), X509_free);
  if (!x509) return std::unexpected("sync identity: tls_cert_der_b64 does not decode");

  auto key = common::base64_decode(identity.tls_key_der_b64);
  if (!key) return std::unexpected("sync identity: tls_key_der_b64 does not decode");
  const unsigned char* key_in = key->data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      d2i_AutoPrivateKey(nullptr, &key_in, static_cast<long>(key->size())), EVP_PKEY_free);
  records::wipe_memory(key->data(), key->size());
  if (!pkey) return std::unexpected("sync identity: tls_key_der_b64 does not decode");

  if (SSL_CTX_use_certificate(ctx, x509.get()) != 1)
    return std::unexpected(policy_error("certificate"));
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return std::unexpected(policy_error("private key"));
  return {};
}

}  // namespace tamsu::phone_sync
