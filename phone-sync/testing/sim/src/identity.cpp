/*
 * Makes the keys and certificate of a simulated phone, keeps them in a file, and holds the Base64,
 * SHA-256 and random helpers they need. make_identity takes the device id and Ed25519 pair from
 * libsodium and the P-256 key and certificate from GnuTLS. load_or_make_identity either runs that
 * and saves the result, or rebuilds an identity from the saved values. Both get the public key's
 * hash from certificate_spki_sha256, so a loaded identity has the same fingerprint as when it was
 * made. Failures to make or load come back as text, but a libsodium that does not start ends the
 * process.
 */
#include "tamsu/phone_sim/identity.hpp"

#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <type_traits>

namespace tamsu::phone_sim {
namespace {

// sodium_init may be called again at no harm: it returns 1 when the library is already set up, and
// only a negative result is a failure. That is why the helpers can each call this first.
void sodium_ready() {
  if (::sodium_init() < 0) {
    std::fprintf(stderr, "phone simulator: libsodium does not start\n");
    std::abort();
  }
}

std::string gnutls_text(const char* what, int code) {
  return std::string(what) + ": " + ::gnutls_strerror(code);
}

// A datum GnuTLS allocated, freed with it.
struct OwnedDatum {
  // Starts as null, so an early return before GnuTLS fills it frees nothing. bytes() copies the
  // data, and the copy outlives the datum.
  gnutls_datum_t datum{nullptr, 0};
  ~OwnedDatum() { ::gnutls_free(datum.data); }
  Bytes bytes() const { return Bytes(datum.data, datum.data + datum.size); }
};

// Borrows the bytes without copying, so they must outlive the datum. The cast is there because
// GnuTLS's datum type has no const form; it is used here for input only.
gnutls_datum_t view(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// 1975-01-01 and 2099-12-31, 00:00:00 UTC.
constexpr std::time_t kNotBefore = 157'766'400;
constexpr std::time_t kNotAfter = 4'102'358'400;

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  sodium_ready();
  // The length macro counts a closing NUL: 64 bytes need 89 characters of room. The resize below
  // cuts the string back to the 88 of text.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::optional<Bytes> from_base64(std::string_view text) {
  sodium_ready();
  // Room for the largest possible result, rounded up: 88 characters get 69 bytes, of which a
  // signature fills 64. The resize then trims to the true size.
  Bytes bytes(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and can
  // still report success, so the end must also be compared with the text's. No characters are set
  // to be skipped, so a line break is refused too. Empty text gives empty bytes, not a failure.
  if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  sodium_ready();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  ::crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
  // sodium_bin2hex also writes a NUL, hence 65 characters of room for 64 digits; pop_back removes
  // it.
  std::string hex(digest.size() * 2 + 1, '\0');
  ::sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

std::string sha256_tagged_hex(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::string random_hex16() {
  sodium_ready();
  std::array<unsigned char, 16> bytes{};
  ::randombytes_buf(bytes.data(), bytes.size());
  std::string hex(33, '\0');
  ::sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

std::array<std::uint8_t, 32> Identity::ed25519_seed() const {
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), ed25519_secret.data(), seed.size());
  return seed;
}

std::array<std::uint8_t, 64> Identity::sign(std::string_view text) const {
  std::array<std::uint8_t, 64> signature{};
  ::crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                         ed25519_secret.data());
  return signature;
}

// Hashes the public key structure and not the whole certificate, so two certificates over the same
// key give the same result.
std::optional<std::array<std::uint8_t, 32>> certificate_spki_sha256(
    std::span<const std::uint8_t> der) {
  gnutls_pubkey_t key = nullptr;
  if (::gnutls_pubkey_init(&key) < 0) return std::nullopt;
  // The handle is owned from here on, so the failure return below frees it as well.
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, decltype(&::gnutls_pubkey_deinit)> owned(
      key, &::gnutls_pubkey_deinit);
  const gnutls_datum_t certificate = view(der);
  OwnedDatum spki;
  if (::gnutls_pubkey_import_x509_raw(key, &certificate, GNUTLS_X509_FMT_DER, 0) < 0 ||
      ::gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki.datum) < 0) {
    return std::nullopt;
  }
  sodium_ready();
  std::array<std::uint8_t, 32> digest{};
  ::crypto_hash_sha256(digest.data(), spki.datum.data, spki.datum.size);
  return digest;
}

std::expected<Identity, std::string> make_identity() {
  sodium_ready();
  Identity identity;
  identity.device_id = random_hex16();
  ::crypto_sign_keypair(identity.ed25519_public.data(), identity.ed25519_secret.data());

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t certificate = nullptr;
  if (::gnutls_x509_privkey_init(&key) < 0 || ::gnutls_x509_crt_init(&certificate) < 0) {
    return std::unexpected("certificate: out of memory");
  }
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>,
                  decltype(&::gnutls_x509_privkey_deinit)>
      owned_key(key, &::gnutls_x509_privkey_deinit);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, decltype(&::gnutls_x509_crt_deinit)>
      owned_certificate(certificate, &::gnutls_x509_crt_deinit);
  // P-256 named by its curve (GnuTLS reads "bits" with the top bit set as
  // a curve).
  const unsigned int curve = (1u << 31) | static_cast<unsigned int>(GNUTLS_ECC_CURVE_SECP256R1);
  if (const int made = ::gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, curve, 0); made < 0) {
    return std::unexpected(gnutls_text("key", made));
  }
  std::array<unsigned char, 16> serial{};
  ::randombytes_buf(serial.data(), serial.size());
  // Clearing the top bit keeps the serial positive as a DER integer, and setting the lowest keeps
  // the first byte from being zero. A random 0x80 becomes 0x01, and the serial stays 16 bytes
  // long.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  const std::string name = "tamsu-" + identity.device_id;
  const std::string common_name = "Tamsu phone";
  // Each call runs only if the one before it succeeded, so `step` ends as the first error or the
  // last success, and one test after the chain is enough. Signing comes last because the signature
  // covers all the fields set before it.
  int step = ::gnutls_x509_crt_set_version(certificate, 3);
  if (step >= 0) step = ::gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size());
  if (step >= 0) step = ::gnutls_x509_crt_set_activation_time(certificate, kNotBefore);
  if (step >= 0) step = ::gnutls_x509_crt_set_expiration_time(certificate, kNotAfter);
  if (step >= 0) {
    step = ::gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0,
                                           common_name.data(),
                                           static_cast<unsigned int>(common_name.size()));
  }
  if (step >= 0) {
    // The device id is in the alternative name, "tamsu-" and 32 digits; the common name is the
    // same for every phone.
    step = ::gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(),
                                                  static_cast<unsigned int>(name.size()),
                                                  GNUTLS_FSAN_SET);
  }
  // Marks the certificate as not an authority; -1 leaves out the path length.
  if (step >= 0) step = ::gnutls_x509_crt_set_basic_constraints(certificate, 0, -1);
  if (step >= 0) step = ::gnutls_x509_crt_set_key(certificate, key);
  if (step >= 0)
    step = ::gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0);
  if (step < 0) return std::unexpected(gnutls_text("certificate", step));

  OwnedDatum der;
  OwnedDatum pkcs8;
  if (const int out = ::gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &der.datum);
      out < 0) {
    return std::unexpected(gnutls_text("certificate export", out));
  }
  // The key is exported without a password, as the plain flag says.
  if (const int out = ::gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr,
                                                          GNUTLS_PKCS_PLAIN, &pkcs8.datum);
      out < 0) {
    return std::unexpected(gnutls_text("key export", out));
  }
  identity.certificate_der = der.bytes();
  identity.key_der = pkcs8.bytes();
  // Read back from the exported DER and not from the key in memory, which also shows that the
  // certificate parses.
  const auto spki = certificate_spki_sha256(identity.certificate_der);
  if (!spki) return std::unexpected("certificate: its public key does not export");
  identity.spki_sha256 = *spki;
  return identity;
}

Identity new_identity() {
  auto made = make_identity();
  if (!made) {
    std::fprintf(stderr, "phone simulator: %s\n", made.error().c_str());
    std::abort();
  }
  return std::move(*made);
}

// The file: one "name value" line per member, the values in Base64 but
// the device id.
std::expected<Identity, std::string> load_or_make_identity(const std::filesystem::path& dir) {
  const auto path = dir / "identity";
  std::error_code error;
  // The overload with an error code does not throw; when the check itself fails the file counts as
  // absent, and the exclusive open below still will not overwrite one that is there.
  if (!std::filesystem::exists(path, error)) {
    auto made = make_identity();
    if (!made) return made;
    std::filesystem::create_directories(dir, error);
    if (error) return std::unexpected(dir.string() + ": " + error.message());
    std::ostringstream text;
    text << "device_id " << made->device_id << "\n"
         << "ed25519_secret " << base64(made->ed25519_secret) << "\n"
         << "certificate_der " << base64(made->certificate_der) << "\n"
         << "key_der " << base64(made->key_der) << "\n";
    const std::string bytes = text.str();
    // O_EXCL makes the open fail if another process created the file since the check, and mode
    // 0600 is set at creation, so the secret keys are never readable by others in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
    // A short write counts as a failure, since the rest is not retried.
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!written) return std::unexpected(path.string() + ": not written");
    return made;
  }
  std::ifstream in(path);
  std::map<std::string, std::string> members;
  // Reads pairs split by white space, which works because neither the device id nor Base64
  // contains any. Lines may come in any order, and unknown names are ignored.
  for (std::string name, value; in >> name >> value;) members[name] = value;
  const auto secret = from_base64(members["ed25519_secret"]);
  const auto certificate = from_base64(members["certificate_der"]);
  const auto key = from_base64(members["key_der"]);
  // A missing member reads as an empty string, which fails the length checks on the device id and
  // the secret. A file that cannot be opened ends here too.
  if (members["device_id"].size() != 32 || !secret || secret->size() != 64 || !certificate ||
      !key) {
    return std::unexpected(path.string() + ": not a phone identity");
  }
  Identity identity;
  identity.device_id = members["device_id"];
  std::memcpy(identity.ed25519_secret.data(), secret->data(), 64);
  // The public key has no line of its own in the file; it is the second half of the 64-byte
  // secret.
  std::memcpy(identity.ed25519_public.data(), secret->data() + 32, 32);
  identity.certificate_der = *certificate;
  identity.key_der = *key;
  const auto spki = certificate_spki_sha256(identity.certificate_der);
  if (!spki) return std::unexpected(path.string() + ": the certificate does not parse");
  identity.spki_sha256 = *spki;
  return identity;
}

}  // namespace tamsu::phone_sim
