// The vault's key set: provider configurations with their API keys, the
// outbound integrations, the enrolled voices with their removal records,
// the calendar subscriptions and the MCP bearer token. It exists in the
// clear only in memory while the vault is open; on disk it is the sealed
// content of `keys.vault.json`.
//
// The set owns secrets, so it cannot be copied by accident: `clone` is the
// one deep copy, and everything it holds is wiped when the set is dropped or
// replaced (records/secret_wipe.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/records/integrations.hpp"
#include "tamsu/records/provider_config.hpp"
#include "tamsu/records/voices.hpp"

namespace tamsu::records {

// The layout this build writes and the newest it may write back.
inline constexpr std::uint32_t kKeySetSchemaVersion = 4;

struct DecryptedKeys {
  std::uint32_t schema_version = kKeySetSchemaVersion;
  ProviderMap providers;
  // Entries of `providers` whose kind this build does not know (a newer
  // program's), held as they came and written back after the known ones.
  OtherMembers other_providers;
  std::vector<Integration> integrations;
  // Entries of `integrations` that do not read (a newer program's kind, a
  // damaged entry), held as they came and written back after the others,
  // so one of them neither locks the vault nor is lost by a save.
  std::vector<json::JsonValue> other_integrations;
  std::vector<Voiceprint> voiceprints;
  std::vector<Removed> voice_removed;
  std::vector<Tombstone> voice_deleted;
  OtherMembers voices_extra;
  std::vector<json::JsonValue> calendar_subscriptions;
  std::optional<std::string> mcp_token;
  // Folders the user picked for workflow results, as canonical paths; the
  // workflows file names folders too, but only these may be written into.
  std::vector<std::string> workflow_output_dirs;
  // Top-level members this build does not know (`install_privkey` among
  // them), written back after the known ones in key order.
  OtherMembers other_members;

  DecryptedKeys() = default;
  ~DecryptedKeys();
  DecryptedKeys(DecryptedKeys&& other) noexcept;
  DecryptedKeys& operator=(DecryptedKeys&& other) noexcept;
  DecryptedKeys(const DecryptedKeys&) = delete;
  DecryptedKeys& operator=(const DecryptedKeys&) = delete;

  DecryptedKeys clone() const;
  // Overwrites the provider configurations, the token, the voices (their
  // texts and vectors, the removal and deletion records), the integrations
  // (their addresses, header values and tokens) and everything the
  // set holds as it came (integrations, calendar subscriptions, members and
  // kinds it does not know), each text over its buffer's whole capacity and
  // each list's block over its whole capacity, and empties the set.
  void wipe();
  bool operator==(const DecryptedKeys&) const;
};

// The independent deep copy that is sealed after the set's lock is let go.
DecryptedKeys clone_decrypted_keys(const DecryptedKeys& keys);

// Compact JSON, members in declaration order; `voice_removed`,
// `voice_deleted` and `voices_extra` only when not empty.
[[nodiscard]] json::Result<std::string> serialize_decrypted_keys(const DecryptedKeys& keys);
// Straight from the opened bytes: `schema_version` and `providers` are
// required, everything else defaults to empty.
[[nodiscard]] json::Result<DecryptedKeys> deserialize_decrypted_keys(
    std::span<const std::uint8_t> bytes);

// The voices data of the set as the file a phone exchanges (schema 1).
VoicesFile voices_file_from_vault(const DecryptedKeys& keys);
// That file as a value, every voice's samples in sample order (newest
// first, capped); none when it holds nothing.
std::optional<json::JsonValue> voices_file_for_sync(const DecryptedKeys& keys);
// A voiceprint's last edit: its update time, else its creation, or a
// later sample's. A deletion dated earlier loses to a copy held elsewhere.
std::int64_t voiceprint_edit_time(const Voiceprint& voiceprint);
// Records a deleted voice: a listed id keeps the later time.
void note_voice_removed(DecryptedKeys& keys, std::string_view voice_id, std::int64_t at);
// Removes the voiceprints whose contact the map deletes (contact id →
// deletion time) and records each as deleted at the later of its last edit
// and the contact's deletion.
void drop_voiceprints_of_deleted_contacts(DecryptedKeys& keys,
                                          const std::map<std::string, std::int64_t>& deleted);

}  // namespace tamsu::records
