// Where the library follows the ids a merge with a phone retired: the
// redirects of the deletion entries a merge added, the vault's voiceprints
// of joined and deleted contacts, the manifests naming a retired voice and
// (through a port) the workflows' conditions.
//
//   auto redirects = redirects_after_merge(merged.deleted, before.deleted, live);
//   library::rewrite_sessions_for_merged_ids(ctx, RecordKind::Tags, redirects);
//
// The vault's changes go through its single writer, which seals and
// writes the key set only when it changed; a merge of contacts and voices
// together makes both changes in one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tamsu/library/id_redirects.hpp"
#include "tamsu/library/library.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/records/voices.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::phone_sync {

// The entries of the merged list, in its order, that equal no entry of the
// previous one (id, time, target and unknown members alike).
std::vector<const records::Tombstone*> newly_removed_entries(
    const std::vector<records::Tombstone>& merged, const std::vector<records::Tombstone>& previous);

// The redirects the desktop follows after a merge: those of the new
// entries, along the merged list, towards the merged file's live ids.
library::IdRedirects redirects_after_merge(const std::vector<records::Tombstone>& merged,
                                           const std::vector<records::Tombstone>& previous,
                                           const std::set<std::string>& live);

// The workflows' conditions follow joined tag and contact ids; the
// workflow store provides it (empty: nothing to follow yet).
using WorkflowFollow = std::function<library::Result<void>(const library::IdRedirects& tags,
                                                           const library::IdRedirects& contacts)>;

// The vault's error as the library's: "vault is locked", or its text.
library::LibraryError from_vault_error(const vault::VaultError& error);

// The key set follows a contacts merge: the voiceprints whose contact is
// gone for good (contact id → deletion time) are dropped, each recorded
// deleted at the later of its last change and the deletion, and those of
// joined contacts take the survivor's id. Whether the set changed (not when
// no voiceprint names such a contact). The caller's vault transaction
// holds it (see merge_phone_profile).
bool follow_contacts_in_keys(records::DecryptedKeys& keys,
                             const std::map<std::string, std::int64_t>& gone,
                             const library::IdRedirects& contacts);

// The phone's voices follow the desktop's contact redirects before they are
// merged: a voice naming a joined contact names its survivor (and so groups
// with that contact's voiceprints). The contacts gone for good that a voice
// names (contact id -> deletion time), for follow_contacts_in_keys to drop
// their voiceprints once merged.
std::map<std::string, std::int64_t> follow_contacts_in_voices(records::VoicesFile& voices,
                                                              const library::IdRedirects& contacts);

// Every manifest naming a retired voiceprint in its speaker map names the
// survivor instead; the others are not rewritten. A session that fails is
// logged and the walk goes on. The number of manifests rewritten.
std::size_t follow_merged_voices_in_manifests(const library::LibraryContext& ctx,
                                              const std::map<std::string, std::string>& joined);

}  // namespace tamsu::phone_sync
