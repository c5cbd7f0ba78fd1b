// The desktop's sync identity: where its sealed file lives, the making of a
// new one (device id, Ed25519 seed, X25519 secret, a P-256 TLS key with its
// self-signed certificate) and the public values phones pin from it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_identity.hpp"

namespace tamsu::phone_sync {

// "sync.{slug}.vault.json" in the profile.
std::filesystem::path sync_identity_path(const profile::AppState& state);

// A fresh identity with no phones: a 32-hex device id, and a certificate
// for "tamsu-{device id}" (subject and its only SAN), valid from 1975-01-01
// to 2099-12-31, not a CA. Failures are the TLS library's text.
[[nodiscard]] std::expected<records::SyncIdentity, std::string> create_sync_identity();

// Base64 of the SHA-256 of the certificate's public key info, and of the
// X25519 public key; a member that does not decode is "sync identity: {}
// does not decode" naming it.
[[nodiscard]] std::expected<std::string, std::string> identity_tls_spki_sha256_b64(
    const records::SyncIdentity& identity);
[[nodiscard]] std::expected<std::string, std::string> identity_x25519_public_b64(
    const records::SyncIdentity& identity);

}  // namespace tamsu::phone_sync
