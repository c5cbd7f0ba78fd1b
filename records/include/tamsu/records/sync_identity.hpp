// The desktop's identity towards its paired phones, as the sealed identity
// file holds it: its device id, signing seed, key-agreement secret, TLS key
// and certificate, and the paired phones. Members this version does not know
// are kept at both levels and written back after the known ones. The secret
// members are wiped when a record goes; the Base64 texts are checked by the
// loader, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

inline constexpr std::uint32_t kSyncIdentitySchema = 2;

struct PairedPhone {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string ed25519_pub_b64;
  std::string tls_cert_der_b64;
  std::string pairing_key_b64;
  std::string service_uuid;
  std::string wake_uuid;
  std::string address_uuid;
  std::int64_t paired_at_unix = 0;
  std::optional<std::string> display_name;
  OtherMembers extra;

  PairedPhone() = default;
  PairedPhone(const PairedPhone&) = default;
  PairedPhone(PairedPhone&&) noexcept = default;
  PairedPhone& operator=(const PairedPhone&) = default;
  PairedPhone& operator=(PairedPhone&&) noexcept = default;
  ~PairedPhone();
  bool operator==(const PairedPhone&) const = default;
};

struct SyncIdentity {
  std::uint32_t schema_version = kSyncIdentitySchema;
  std::string device_id;
  std::string ed25519_seed_b64;
  std::string x25519_secret_b64;
  std::string tls_key_der_b64;
  std::string tls_cert_der_b64;
  std::vector<PairedPhone> paired;
  OtherMembers extra;

  SyncIdentity() = default;
  SyncIdentity(const SyncIdentity&) = default;
  SyncIdentity(SyncIdentity&&) noexcept = default;
  SyncIdentity& operator=(const SyncIdentity&) = default;
  SyncIdentity& operator=(SyncIdentity&&) noexcept = default;
  ~SyncIdentity();
  bool operator==(const SyncIdentity&) const = default;
};

// Objects only at both levels (no list form); `paired` may be absent but not
// null; a null `display_name` is no name.
[[nodiscard]] json::Result<SyncIdentity> decode_sync_identity(std::string_view bytes);

// Compact, known members in their fixed order (`display_name` only when
// present), then each level's other members in key order. The text holds
// secrets: the caller wipes it after sealing.
[[nodiscard]] json::Result<std::string> encode_sync_identity(const SyncIdentity& identity);

}  // namespace tamsu::records
