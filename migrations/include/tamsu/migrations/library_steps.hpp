// The table migrations over the vault's key set and the library's records.
// Each key-set change is one edit of the vault's single writer (a failed
// save leaves memory as it was); an edit with nothing to change is not
// made, so a profile that needs nothing pays no sealing.
#pragma once

#include <filesystem>

#include "tamsu/common/clock.hpp"
#include "tamsu/migrations/outcome.hpp"

namespace tamsu::vault {
class VaultState;
}

namespace tamsu::migrations {

// The tags an older key set held move into tags.json (merged by id: a tag
// or tombstone of the file wins), then the set loses them and is raised to
// schema 3.
[[nodiscard]] Outcome migrate_vault_v3_tags_out(const std::filesystem::path& profile,
                                                vault::VaultState& vault);
// Every unlinked voiceprint gets a contact (contacts.json first, then the
// key set), then every session speaker without one is linked to a contact
// of the same address or name.
[[nodiscard]] Outcome migrate_contacts_from_voiceprints(const std::filesystem::path& profile,
                                                        vault::VaultState& vault,
                                                        const common::Clock& clock);
// Below schema 4 a provider kind this build does not know is a retired one:
// dropped. At 4 it came from a newer build and stays.
[[nodiscard]] Outcome migrate_purge_removed_providers(const std::filesystem::path& profile,
                                                      vault::VaultState& vault);
// The push history's old file, one JSON array, into the JSON-lines store the
// integrations write, oldest first, then the old file goes. An entry the
// store already holds (appended by a run cut short) is not appended again,
// and what else the store holds stays: pushes made since are history too.
// An old file that does not read as entries is kept aside, and carries
// nothing over.
[[nodiscard]] Outcome migrate_integration_history_jsonl(const std::filesystem::path& profile,
                                                        const common::Clock& clock);
[[nodiscard]] Outcome migrate_tag_use_counts_zero(const std::filesystem::path& profile);
// Legacy bare embeddings become samples.
[[nodiscard]] Outcome migrate_voice_samples(const std::filesystem::path& profile,
                                            vault::VaultState& vault);
// models/parakeet goes (a link to a folder: the link only).
[[nodiscard]] Outcome migrate_parakeet_models_out(const std::filesystem::path& profile);

}  // namespace tamsu::migrations
