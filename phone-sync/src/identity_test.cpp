/*
 * Creates fresh sync identities and checks that the secrets, certificate and public values in each
 * agree with one another. The certificate is parsed with OpenSSL in one test and handed to a
 * Python child process in another, so the pin and the X25519 public value are compared with
 * results computed outside the identity functions. The remaining tests use a published key pair, a
 * sign and verify round trip, and deliberately damaged members whose exact error text is expected.
 * Each test builds its own identity, so they share no state and can run in any order.
 */
#include "tamsu/phone_sync/identity.hpp"

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/child_process.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/common/sha256.hpp"

namespace tamsu::phone_sync {
namespace {

// Midnight UTC of a calendar date. `std::tm` counts years from 1900 and months from 0, so
// utc(1975, 1, 1) sets 75 and 0 and gives 157766400. `timegm` ignores the machine's time zone,
// where `mktime` would shift the result by it.
std::time_t utc(int year, int month, int day) {
  std::tm at{};
  at.tm_year = year - 1900;
  at.tm_mon = month - 1;
  at.tm_mday = day;
  return timegm(&at);
}

TEST(SyncIdentityCreation, MakesAPinnableSelfSignedP256Certificate) {
  auto identity = create_sync_identity();
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->schema_version, 2u);
  EXPECT_EQ(identity->device_id.size(), 32u);
  EXPECT_TRUE(common::is_lower_hex(identity->device_id));
  EXPECT_TRUE(identity->paired.empty());
  EXPECT_EQ(common::base64_decode(identity->ed25519_seed_b64)->size(), 32u);
  EXPECT_NE(create_sync_identity()->device_id, identity->device_id);

  const auto der = *common::base64_decode(identity->tls_cert_der_b64);
  // `d2i_X509` advances the pointer it is given, so it gets a separate one.
  const unsigned char* in = der.data();
  X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  // Borrowed from `cert`: it is not freed here, and `cert` must outlive its last use in
  // `i2d_PUBKEY`.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ASSERT_NE(key, nullptr);
  char curve[64] = {};
  std::size_t curve_size = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_size), 1);
  EXPECT_STREQ(curve, "prime256v1");
  // Verifying with the certificate's own key is what shows it is self-signed. Failure can be 0 or
  // negative, hence the comparison with 1.
  EXPECT_EQ(X509_verify(cert, key), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // The encoded version counts from zero: 2 means X.509 v3, which extensions such as the
  // alternative name need.
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(X509_check_ca(cert), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial) || BN_is_zero(serial));
  BN_free(serial);

  const std::string name = "tamsu-" + identity->device_id;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  // Points into `names`, so it must be read before `GENERAL_NAMES_free`.
  const GENERAL_NAME* only = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(only->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(only->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(only->d.dNSName))),
            name);
  GENERAL_NAMES_free(names);
  char common_name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                            sizeof common_name);
  EXPECT_EQ(std::string(common_name), name);

  // -1: the certificate's time is at or before the one given.
  std::time_t start = utc(1975, 1, 1);
  // One second earlier, so that each pair of comparisons fixes an exact time: not after `start`,
  // yet after `start - 1`, leaves only `start` itself.
  std::time_t before_start = start - 1;
  std::time_t end = utc(2099, 12, 31);
  std::time_t before_end = end - 1;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &start), -1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &before_start), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &end), -1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(cert), &before_end), 1);

  // The pin is the SHA-256 of the certificate's public key info.
  unsigned char* spki = nullptr;
  // Given a null pointer, `i2d_PUBKEY` allocates the buffer, which is hashed before `OPENSSL_free`
  // releases it.
  const int spki_size = i2d_PUBKEY(key, &spki);
  ASSERT_GT(spki_size, 0);
  const std::string expected = common::base64_encode(
      common::sha256(std::span<const std::uint8_t>(spki, static_cast<std::size_t>(spki_size))));
  OPENSSL_free(spki);
  X509_free(cert);
  EXPECT_EQ(identity_tls_spki_sha256_b64(*identity), expected);
  // 32 bytes are ten groups of three plus two left over: 11 groups of four characters, the last
  // ending in a single "=".
  EXPECT_EQ(expected.size(), 44u);
  EXPECT_TRUE(expected.ends_with("=") && !expected.ends_with("=="));
}

TEST(SyncIdentityCreation, PublicValuesAndUndecodableMembers) {
  records::SyncIdentity identity;
  // RFC 7748's first key pair.
  identity.x25519_secret_b64 = common::base64_encode(
      *common::hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(identity_x25519_public_b64(identity),
            common::base64_encode(*common::hex_decode(
                "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")));
  // Valid base64, but only three bytes, so it is the length that must be refused.
  identity.x25519_secret_b64 = "AAAA";
  EXPECT_EQ(identity_x25519_public_b64(identity).error(),
            "sync identity: x25519_secret_b64 does not decode");
  // This decodes as base64 too; the failure has to come from parsing the bytes as a certificate.
  identity.tls_cert_der_b64 = common::base64_encode(std::string_view("not a certificate"));
  EXPECT_EQ(identity_tls_spki_sha256_b64(identity).error(),
            "sync identity: tls_cert_der_b64 does not decode");
}

// The certificate and the public values as another library reads them.
TEST(SyncIdentityCreation, AgreesWithPythonCryptography) {
  auto identity = create_sync_identity();
  ASSERT_TRUE(identity) << identity.error();
  const auto secret = *common::base64_decode(identity->x25519_secret_b64);
  common::ChildCommand command{
      .program = TAMSU_DEBIAN_PYTHON,
      .args = {TAMSU_IDENTITY_ORACLE,
               common::hex_encode(*common::base64_decode(identity->tls_cert_der_b64)),
               common::hex_encode(secret)}};
  auto ran = common::run_child(command, std::chrono::seconds(60));
  ASSERT_TRUE(ran && ran->status.success()) << "python3-cryptography under " << TAMSU_DEBIAN_PYTHON;
  std::vector<std::string> lines;
  std::istringstream in(ran->stdout_bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One entry per output line, in the order the script prints them; a missing or extra line fails
  // the comparison too. Python names the curve secp256r1, which OpenSSL calls prime256v1.
  const std::vector<std::string> expected = {"secp256r1",
                                             "tamsu-" + identity->device_id,
                                             "1975-01-01T00:00:00",
                                             "2099-12-31T00:00:00",
                                             "0",
                                             *identity_tls_spki_sha256_b64(*identity),
                                             *identity_x25519_public_b64(*identity)};
  EXPECT_EQ(lines, expected);
}

TEST(SyncIdentityCreation, SecretsDecodeToTheirKeys) {
  auto identity = create_sync_identity();
  ASSERT_TRUE(identity) << identity.error();
  auto signing = identity_signing_key(*identity);
  ASSERT_TRUE(signing) << signing.error();
  const auto signature = signing->sign("a response");
  // Passes only if the public key returned belongs to the seed that signed.
  EXPECT_TRUE(sealfile::ed25519::verify(signing->public_key, signature, "a response"));
  EXPECT_EQ(common::base64_encode(signing->seed.bytes()), identity->ed25519_seed_b64);
  auto x25519 = identity_x25519_secret(*identity);
  ASSERT_TRUE(x25519) << x25519.error();
  EXPECT_EQ(x25519->device_id, identity->device_id);
  EXPECT_EQ(common::base64_encode(x25519->secret.bytes()), identity->x25519_secret_b64);

  // Well-formed base64 of 20 bytes, where a seed has 32.
  identity->ed25519_seed_b64 = common::base64_encode(std::string_view("too short for a seed"));
  EXPECT_EQ(identity_signing_key(*identity).error(),
            "sync identity: ed25519_seed_b64 does not decode");
  // Here the text itself is not base64. The seed is still damaged from the step above, yet the
  // error must name the X25519 member.
  identity->x25519_secret_b64 = "not base64!";
  EXPECT_EQ(identity_x25519_secret(*identity).error(),
            "sync identity: x25519_secret_b64 does not decode");
}

}  // namespace
}  // namespace tamsu::phone_sync
