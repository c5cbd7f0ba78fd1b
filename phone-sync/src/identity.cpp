/*
 * Makes the sync identity of this computer and derives from a stored one the values its users
 * need. A new identity is a random device id, an Ed25519 seed, an X25519 secret and a P-256 TLS
 * key with its self-signed certificate, the id in hex and the rest in base64. The later functions
 * decode single members of such a record into a certificate key hash, a public key, a signing key
 * or a secret. Nothing here touches the disk, and failures come back as text.
 */
#include "tamsu/phone_sync/identity.hpp"

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/records/secret_wipe.hpp"
#include "tls_failure.hpp"

namespace tamsu::phone_sync {

namespace {

// One deleter for the OpenSSL types used here, chosen by pointer type. Using Owned with a further
// type needs an overload with its matching free function.
struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
  void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
  void operator()(BIGNUM* number) const { BN_free(number); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string tls_error(std::string_view what) {
  return detail::tls_failure(fmt::format("sync identity: {}", what));
}

// DER of an OpenSSL object through its i2d function.
template <class T, class Fn>
std::vector<std::uint8_t> to_der(T* object, Fn&& i2d) {
  // The first call passes null and just measures; the second writes. An empty vector means
  // failure, which callers must check.
  const int size = i2d(object, nullptr);
  if (size <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  // The i2d call moves this pointer past what it wrote, so it gets a copy and the vector keeps its
  // start.
  unsigned char* out = der.data();
  if (i2d(object, &out) != size) return {};
  return der;
}

// The name goes into the subject and the DNS entry, so it must suit both. The caller's "tamsu-"
// plus 32 hex digits is 38 characters, within the 64 of a common name and the 63 of a DNS label.
std::expected<Owned<X509>, std::string> self_signed(EVP_PKEY* key, const std::string& name) {
  Owned<X509> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which the extensions added below
  // require.
  if (!cert || X509_set_version(cert.get(), 2) != 1)
    return std::unexpected(tls_error("certificate"));
  // A random positive serial of 127 bits.
  Owned<BIGNUM> serial(BN_new());
  // With at most 127 bits the top bit of the 16th byte stays clear, so the serial fits 16 bytes of
  // DER without a leading zero byte.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return std::unexpected(tls_error("certificate serial"));
  Owned<ASN1_TIME> from(ASN1_TIME_new());
  Owned<ASN1_TIME> until(ASN1_TIME_new());
  // Fixed dates, so making a certificate reads no clock. The X509 setter takes the four-digit
  // years and stores 1975 as UTCTime and 2099 as GeneralizedTime, the split at 2050 that
  // certificates require.
  if (!from || !until || ASN1_TIME_set_string_X509(from.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(until.get(), "20991231000000Z") != 1 ||
      X509_set1_notBefore(cert.get(), from.get()) != 1 ||
      X509_set1_notAfter(cert.get(), until.get()) != 1)
    return std::unexpected(tls_error("certificate validity"));
  // Points into the certificate, which keeps ownership, so it is not wrapped in Owned. Setting the
  // same name as issuer makes the certificate self-issued.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return std::unexpected(tls_error("certificate subject"));
  // OpenSSL parses this text as a list, so a comma in the name would begin another entry.
  const std::string san = "DNS:" + name;
  Owned<X509_EXTENSION> alt(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  Owned<X509_EXTENSION> basic(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE"));
  // X509_add_ext stores a copy; alt and basic still own theirs and free them on return.
  if (!alt || !basic || X509_add_ext(cert.get(), alt.get(), -1) != 1 ||
      X509_add_ext(cert.get(), basic.get(), -1) != 1)
    return std::unexpected(tls_error("certificate extensions"));
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. Success is the signature's length, not 1, hence the test against zero.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return std::unexpected(tls_error("certificate signature"));
  return cert;
}

}  // namespace

// The slug in the name lets computers that share a profile folder each keep their own identity.
std::filesystem::path sync_identity_path(const profile::AppState& state) {
  return state.profile_dir() / fmt::format("sync.{}.vault.json", state.machine_slug());
}

std::expected<records::SyncIdentity, std::string> create_sync_identity() {
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> seed{};
  // Random bytes serve as they are: X25519 fixes the required bits itself when the secret is used.
  std::array<std::uint8_t, 32> x25519{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1 ||
      RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1 ||
      RAND_bytes(x25519.data(), static_cast<int>(x25519.size())) != 1)
    return std::unexpected(tls_error("random bytes"));
  records::SyncIdentity identity;
  identity.device_id = common::hex_encode(id);
  identity.ed25519_seed_b64 = common::base64_encode(seed);
  identity.x25519_secret_b64 = common::base64_encode(x25519);
  // Clears the raw copies once encoded. The base64 text in the record is just as secret and
  // remains for the caller to protect.
  records::wipe_memory(seed.data(), seed.size());
  records::wipe_memory(x25519.data(), x25519.size());

  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(tls_error("TLS key"));
  std::vector<std::uint8_t> key_der = to_der(key.get(), i2d_PrivateKey);
  if (key_der.empty()) return std::unexpected(tls_error("TLS key encoding"));
  identity.tls_key_der_b64 = common::base64_encode(key_der);
  // This DER holds the private key, so it is wiped; the certificate's DER below is public and is
  // not.
  records::wipe_memory(key_der.data(), key_der.size());
  auto cert = self_signed(key.get(), "tamsu-" + identity.device_id);
  if (!cert) return std::unexpected(cert.error());
  const std::vector<std::uint8_t> cert_der = to_der(cert->get(), i2d_X509);
  if (cert_der.empty()) return std::unexpected(tls_error("certificate encoding"));
  identity.tls_cert_der_b64 = common::base64_encode(cert_der);
  return identity;
}

// Hashes the certificate's SubjectPublicKeyInfo, not the whole certificate, so another certificate
// for the same key would give the same value.
std::expected<std::string, std::string> identity_tls_spki_sha256_b64(
    const records::SyncIdentity& identity) {
  const auto der = common::base64_decode(identity.tls_cert_der_b64);
  const std::string failed = "sync identity: tls_cert_der_b64 does not decode";
  if (!der) return std::unexpected(failed);
  const unsigned char* in = der->data();
  Owned<X509> cert(d2i_X509(nullptr, &in, static_cast<long>(der->size())));
  if (!cert) return std::unexpected(failed);
  // The public key still belongs to the certificate, so cert must live until it is encoded.
  const auto spki = to_der(X509_get_X509_PUBKEY(cert.get()), i2d_X509_PUBKEY);
  if (spki.empty()) return std::unexpected(failed);
  return common::base64_encode(common::sha256(spki));
}

std::expected<std::string, std::string> identity_x25519_public_b64(
    const records::SyncIdentity& identity) {
  const std::string failed = "sync identity: x25519_secret_b64 does not decode";
  auto secret = common::base64_decode(identity.x25519_secret_b64);
  if (!secret || secret->size() != 32) {
    // A decoding of the wrong length may still be secret material, so it is wiped before the
    // refusal.
    if (secret) records::wipe_memory(secret->data(), secret->size());
    return std::unexpected(failed);
  }
  Owned<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret->data(), secret->size()));
  // The key object has its own copy by now, so the bytes are wiped before the checks and no return
  // below can skip it.
  records::wipe_memory(secret->data(), secret->size());
  std::array<std::uint8_t, 32> pub{};
  // Carries the buffer's capacity in and the written length out, which must again be 32.
  std::size_t size = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1 || size != 32)
    return std::unexpected(failed);
  return common::base64_encode(pub);
}

namespace {

// 32 bytes of a stored secret member; the decoding is wiped either way.
std::expected<sealfile::SecretKey32, std::string> secret_member(std::string_view text,
                                                                std::string_view member) {
  auto bytes = common::base64_decode(text);
  std::optional<sealfile::SecretKey32> key;
  if (bytes) {
    key = sealfile::SecretKey32::from_bytes(*bytes);
    records::wipe_memory(bytes->data(), bytes->size());
  }
  // Text that is not base64 and bytes that SecretKey32 refuses give the same error, which names
  // the member and never its content.
  if (!key) return std::unexpected(fmt::format("sync identity: {} does not decode", member));
  return std::move(*key);
}

}  // namespace

sealfile::ed25519::Signature IdentitySigningKey::sign(std::string_view message) const {
  return sealfile::ed25519::sign(seed.bytes(), message);
}

std::expected<IdentitySigningKey, std::string> identity_signing_key(
    const records::SyncIdentity& identity) {
  auto seed = secret_member(identity.ed25519_seed_b64, "ed25519_seed_b64");
  if (!seed) return std::unexpected(seed.error());
  IdentitySigningKey key{std::move(*seed), {}};
  // Derived from key.seed, because the local seed has already been moved from. The public key is
  // recomputed on each call, as the record stores just the seed.
  key.public_key = sealfile::ed25519::public_key_from_seed(key.seed.bytes());
  return key;
}

// Hands out the secret itself with the record's device id, where identity_x25519_public_b64 gives
// just the public half.
std::expected<IdentityX25519Secret, std::string> identity_x25519_secret(
    const records::SyncIdentity& identity) {
  auto secret = secret_member(identity.x25519_secret_b64, "x25519_secret_b64");
  if (!secret) return std::unexpected(secret.error());
  return IdentityX25519Secret{identity.device_id, std::move(*secret)};
}

}  // namespace tamsu::phone_sync
