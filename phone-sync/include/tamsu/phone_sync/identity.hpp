// The desktop's sync identity: where its sealed file lives, the making of a
// new one (device id, Ed25519 seed, X25519 secret, a P-256 TLS key with its
// self-signed certificate), the public values phones pin from it, and its
// file: sealed under the vault's passphrase, loaded through one cache,
// re-sealed within the vault's own committed file set when the passphrase
// changes, moved aside by a vault reset, forgotten when the vault locks.
//
//   auto identity = load_sync_identity(state, vault);   // made on first use
//   records::SyncIdentity changed = **identity;         // a copy to change
//   changed.paired.push_back(phone);
//   auto saved = save_sync_identity(state, vault, changed);
//
// Locks, outermost first: the loader lock (every load and save, one at a
// time), the vault's writer mutex (held while a file is read or written, so
// a passphrase change, which holds it through its commit, never crosses a
// save), the cache lock. A failure to examine the file that is not "no such
// file" is Io and never counts as absence: no new identity replaces one
// that could not be read.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/profile/app_state.hpp"
#include "tamsu/records/sync_identity.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_modes.hpp"
#include "tamsu/vault/vault_state.hpp"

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

// The desktop's Ed25519 key (responses, pairing, tombstones): the seed and
// its public key.
struct IdentitySigningKey {
  sealfile::SecretKey32 seed;
  sealfile::ed25519::PublicKey public_key{};
  sealfile::ed25519::Signature sign(std::string_view message) const;
};
// The key-agreement secret, with the device id it belongs to.
struct IdentityX25519Secret {
  std::string device_id;
  sealfile::SecretKey32 secret;
};
// Decoded copies of the stored secrets (the Base64 texts' decodings are
// wiped); "sync identity: {} does not decode" naming a member that is not
// 32 bytes of strict Base64.
[[nodiscard]] std::expected<IdentitySigningKey, std::string> identity_signing_key(
    const records::SyncIdentity& identity);
[[nodiscard]] std::expected<IdentityX25519Secret, std::string> identity_x25519_secret(
    const records::SyncIdentity& identity);

// The identity of this profile's file, shared with the cache (never a
// copy); the first load with no file makes, seals and writes a new one.
// Locked while the vault is; Config for a file that is no envelope, that
// the passphrase does not open ("sync identity: {}"), that holds no
// identity ("sync identity payload: {}") or one from a newer program ("sync
// identity schema {} is from a newer Tamsu"); Io when the file cannot be
// examined or read. An identity of schema 0 or 1 is replaced by a new one,
// with the warning "sync identity schema {} replaced; every phone re-pairs".
[[nodiscard]] std::expected<std::shared_ptr<const records::SyncIdentity>, vault::VaultError>
load_sync_identity(const profile::AppState& state, vault::VaultState& vault);

// Seals the identity under the vault's passphrase, writes it durably and
// caches it. The file and the cache stay as they were on any failure.
[[nodiscard]] std::expected<void, vault::VaultError> save_sync_identity(
    const profile::AppState& state, vault::VaultState& vault,
    const records::SyncIdentity& identity);

// The identity file sealed again from `old_passphrase` to `new_passphrase`,
// as one file of the vault's committed set; none when there is no file. The
// plaintext is not decoded, so members and schemas this build does not know
// pass through.
[[nodiscard]] std::expected<std::optional<vault::SetFile>, vault::VaultError> open_sync_identity(
    const profile::AppState& state, std::string_view old_passphrase,
    std::string_view new_passphrase);

void forget_cached_sync_identity();

// The vault's ports: the re-seal of a passphrase change or mode switch
// (this computer's file, and those of the other computers sharing the
// profile folder that open with the old passphrase; the cache is emptied
// before the set commits), the reset's backup of every computer's file,
// and a closed step that empties the cache. `state` outlives the vault.
vault::ResealFiles sync_identity_reseal(const profile::AppState& state);
void wire_sync_identity(const profile::AppState& state, vault::VaultState& vault);

}  // namespace tamsu::phone_sync
