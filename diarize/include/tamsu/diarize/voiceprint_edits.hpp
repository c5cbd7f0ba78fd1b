// The user's edits of the enrolled voiceprints in the vault's key set: the
// list the settings show, a new name, a deletion, and a session speaker
// taken off the voiceprint it was matched or enrolled to. Every change goes
// through the vault's one writer (`update_voiceprint_store`), which seals
// `keys.vault.json` and takes the change back when the save fails.
//
//   auto rows = list_voiceprints(vault);                  // VaultLocked while locked
//   (void)detach_speaker_voiceprint(profile, vault, folder, id, 2, clock);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/diarize/error.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::diarize {

// The person a voiceprint, a contact and a speaker-map entry stand for.
struct Person {
  std::string name;                  // trimmed, never empty
  std::optional<std::string> email;  // trimmed, none when blank
  bool operator==(const Person&) const = default;
};

// Trims both; Config "display name is required" for a blank name.
[[nodiscard]] std::expected<Person, DiarizeError> person_from(
    std::string_view display_name, const std::optional<std::string>& email);

// The profile's contacts as the voiceprint edits need them; the command
// layer fills it from the library's contact store.
struct ContactsPort {
  // The id of the person's contact (address first, then name); writes
  // nothing.
  std::function<std::expected<std::optional<std::string>, DiarizeError>(const Person&)> find;
  // Adds the person under the id, or updates the contact that already is
  // the person; the id of the contact that is the person now (another one
  // than asked when that contact was made since `find` looked).
  std::function<std::expected<std::string, DiarizeError>(const std::string& id, const Person&)>
      store;
  // The voiceprint's new name for its contact.
  std::function<std::expected<void, DiarizeError>(const std::string& contact_id, const Person&)>
      rename;
};

struct VoiceprintSummary {
  std::string id;
  std::string display_name;
  std::optional<std::string> email;
  std::int64_t created_at_unix_seconds = 0;
  std::uint32_t session_count = 0;
  std::uint32_t vector_dim = 0;  // of the first vector of the current model
  std::uint32_t sample_count = 0;
  bool operator==(const VoiceprintSummary&) const = default;
};

// The positions of the voiceprints that are the person: equal addresses
// (lower-cased) when both have one, else equal lower-cased names.
std::vector<std::size_t> matching_voiceprints(const std::vector<records::Voiceprint>& voiceprints,
                                              const Person& person);

// Whole seconds, 0 before 1970.
std::int64_t unix_now(const common::Clock& clock);

// The key of one session cluster's sample: the phone's id of a session that
// came from one, and the run id of its speakers file.
records::SampleKey session_sample_key(const std::filesystem::path& folder,
                                      std::string_view session_id, std::uint32_t cluster);

// Removes the voiceprint's samples of the key and remembers the removal in
// `voice_removed` (a remembered one keeps the later time). An unknown
// voiceprint only skips the removal.
void forget_voice_sample(records::DecryptedKeys& keys, std::string_view voiceprint_id,
                         const records::SampleKey& key, std::int64_t now);

// The vault's error in this layer's form ("vault is locked" as VaultLocked).
DiarizeError diarize_error_from_vault(const vault::VaultError& error);

// In stored order; VaultLocked while the vault is locked. With
// `session_exists`, a voiceprint's session count takes only the sessions
// still in the library: a deleted session's id stays in the voiceprint,
// whose voice it still holds. Asked after the key lock is let go.
[[nodiscard]] std::expected<std::vector<VoiceprintSummary>, DiarizeError> list_voiceprints(
    vault::VaultState& vault,
    const std::function<bool(const std::string& session_id)>& session_exists = {});
// Compact JSON, keys in the listed order.
std::string voiceprint_summaries_json(const std::vector<VoiceprintSummary>& rows);

// Config "display name is required", "no voiceprint {id}"; the contact
// follows the new name after the vault was saved.
[[nodiscard]] std::expected<void, DiarizeError> rename_voiceprint(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::VoiceprintRenameRequest& request, const ContactsPort& contacts,
    const common::Clock& clock);

// Removes the voiceprint with its samples and records it in
// `voice_deleted`; its contact stays (deleting a person is the contact
// list's own, confirmed action). Config "no voiceprint {id}".
[[nodiscard]] std::expected<void, DiarizeError> delete_voiceprint(
    const std::filesystem::path& profile, vault::VaultState& vault, std::string_view id,
    const common::Clock& clock);

// Takes the cluster's entries in the manifest off their voiceprint (names
// and contacts stay) and that cluster's sample out of the voiceprint, the
// vault first: a vault that cannot be saved leaves the manifest linked.
// SessionNotFound, Recording for the manifest, the vault's errors when a
// voiceprint was linked. Whether anything was linked.
[[nodiscard]] std::expected<bool, DiarizeError> detach_speaker_voiceprint(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const std::filesystem::path& folder, std::string_view session_id, std::uint32_t cluster,
    const common::Clock& clock);

}  // namespace tamsu::diarize
