// The merge of the profile files a phone staged (tags, contacts, voices)
// into the desktop's, and the vault's side of the voices.
//
//   PhoneProfileMerge merge{.library = ctx, .vault = &vault, .staged = inbox_port,
//                           .agreement_secret = &secret, .desktop_device_id = id};
//   if (merge_phone_profile(merge)) announce_library_change();
//
// Each staged file is taken once: merged (the desktop's copy replaced, the
// library following the retired ids, a receipt naming the phone's ids to
// rewrite) or not (a warning), and removed either way. The tags and
// contacts files are read and written under their store's lock, which is
// let go before any session is touched; the vault's writer comes last, in
// one transaction for the contacts' and the voices' changes when both
// files are staged, so that the key set is sealed at most once a merge (a
// seal derives a key from the passphrase). The contacts file's receipt
// then waits for that transaction.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/library/library.hpp"
#include "tamsu/phone_sync/follow_ids.hpp"
#include "tamsu/phone_sync/group_merge.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::phone_sync {

// One phone's staged profile files as the inbox keeps them, by file name
// ("tags.json", "contacts.json", "voices.json").
struct StagedProfileFiles {
  // The bytes as uploaded (an envelope still sealed); none when nothing is
  // staged or it does not read.
  std::function<std::optional<std::string>(std::string_view name)> read;
  std::function<void(std::string_view name)> remove;
  // The receipt beside the staged file: the staged bytes' tagged digest and
  // the phone's ids to rewrite; the inbox error's name when it fails.
  std::function<std::expected<void, std::string>(std::string_view name, const std::string& digest,
                                                 const IdMap& ids)>
      write_receipt;
};

struct PhoneProfileMerge {
  library::LibraryContext library;
  // None: voices are not merged ("vault is locked").
  vault::VaultState* vault = nullptr;
  StagedProfileFiles staged;
  // This machine's key-agreement secret and sync device id, which open the
  // envelopes a phone sealed to it.
  const sealfile::SecretKey32* agreement_secret = nullptr;
  std::string desktop_device_id;
  WorkflowFollow follow_workflows;
  // Runs inside the tags file's change, under the store's lock (tests).
  std::function<void()> inside_tags_change;
};

// Whether at least one of the three files was merged. Never fails as a
// whole: a file's failure is logged and the next one taken, in the order
// tags, contacts, voices.
bool merge_phone_profile(const PhoneProfileMerge& merge);

// Puts a merged voices file back into the key set: one voiceprint per
// voice, each carrying the address and sessions of the voiceprints retired
// into it (the first address met; sessions in order, once); the removed
// samples, deletions and unknown members become the file's.
void apply_voices_to_vault(records::DecryptedKeys& keys, const records::VoicesFile& merged,
                           const IdMap& retired);

}  // namespace tamsu::phone_sync
