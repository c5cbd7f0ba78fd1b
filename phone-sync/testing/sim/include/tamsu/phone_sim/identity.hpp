// The phone simulator's own keys: a device id, an Ed25519 key for request
// signatures (libsodium) and a self-signed ECDSA P-256 certificate for its
// TLS client (GnuTLS), made here and kept in a folder of its own for hand
// runs. The simulator shares no code with the desktop it talks to: the
// desktop's records of a phone are built from the values it exports.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::phone_sim {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 with padding, and its strict reading.
std::string base64(std::span<const std::uint8_t> bytes);
std::optional<Bytes> from_base64(std::string_view text);
// SHA-256 in lower-case hexadecimal, and tagged "sha256:{hex}" as the
// protocol writes digests.
std::string sha256_hex(std::string_view bytes);
std::string sha256_tagged_hex(std::string_view bytes);
// 16 random bytes in lower-case hexadecimal.
std::string random_hex16();

struct Identity {
  // 32 lower-case hexadecimal characters.
  std::string device_id;
  std::array<std::uint8_t, 32> ed25519_public{};
  // libsodium's form: the 32-byte seed, then the public key.
  std::array<std::uint8_t, 64> ed25519_secret{};
  // The TLS certificate (X.509 DER, self-signed, ECDSA on P-256 with
  // SHA-256) and its key (PKCS#8 DER).
  Bytes certificate_der;
  Bytes key_der;
  // SHA-256 of the certificate's SubjectPublicKeyInfo.
  std::array<std::uint8_t, 32> spki_sha256{};

  std::array<std::uint8_t, 32> ed25519_seed() const;
  // The detached Ed25519 signature of `text`.
  std::array<std::uint8_t, 64> sign(std::string_view text) const;
};

std::expected<Identity, std::string> make_identity();
// A new identity; the process ends with a message when one cannot be made
// (for the tests' members, which have no way to fail).
Identity new_identity();

// The identity kept in `dir` ("identity" there, owner-only), made and
// written on the first use.
std::expected<Identity, std::string> load_or_make_identity(const std::filesystem::path& dir);

// SHA-256 of the SubjectPublicKeyInfo of a DER certificate; none when it
// does not parse.
std::optional<std::array<std::uint8_t, 32>> certificate_spki_sha256(
    std::span<const std::uint8_t> der);

}  // namespace tamsu::phone_sim
