/*
 * Carries the outcome of a merge into the records that still name the old ids.
 * redirects_after_merge reduces the merged deletions to those the previous list lacked and has
 * them turned into two maps: ids that were joined into another, and ids that are gone. The follow
 * functions apply such maps to voices, to the decrypted keys and to the session manifests on disk.
 * They look an id up once, so a redirect has to name its final target already.
 */
#include "tamsu/phone_sync/follow_ids.hpp"

#include <algorithm>
#include <utility>

#include "tamsu/library/library_index.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/records/key_set.hpp"
#include "tamsu/sessions/store.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::phone_sync {
namespace {

constexpr std::string_view kTarget = "phone_sync::follow_ids";

}  // namespace

// The result points into `merged`, which must outlive it and stay unmodified.
std::vector<const records::Tombstone*> newly_removed_entries(
    const std::vector<records::Tombstone>& merged,
    const std::vector<records::Tombstone>& previous) {
  std::vector<const records::Tombstone*> out;
  for (const records::Tombstone& entry : merged) {
    // Entries are compared with ==, not by id alone: an id deleted at 5 before and at 6 now counts
    // as new.
    if (std::find(previous.begin(), previous.end(), entry) == previous.end()) out.push_back(&entry);
  }
  return out;
}

library::IdRedirects redirects_after_merge(const std::vector<records::Tombstone>& merged,
                                           const std::vector<records::Tombstone>& previous,
                                           const std::set<std::string>& live) {
  std::vector<records::Tombstone> fresh;
  for (const records::Tombstone* entry : newly_removed_entries(merged, previous))
    fresh.push_back(*entry);
  return library::id_redirects_from_entries(fresh, live, merged);
}

library::LibraryError from_vault_error(const vault::VaultError& error) {
  switch (error.kind) {
    case vault::VaultErrorKind::Locked:
      return library::LibraryError::vault_locked();
    case vault::VaultErrorKind::Io:
      return library::LibraryError::io(error.text);
    default:
      return library::LibraryError::config(error.text);
  }
}

// Deleted contacts go first, while voiceprints still carry their old ids; run after the redirects,
// the drop could also hit voiceprints just moved onto a target found in `gone`. The result tells
// whether either step applied.
bool follow_contacts_in_keys(records::DecryptedKeys& keys,
                             const std::map<std::string, std::int64_t>& gone,
                             const library::IdRedirects& contacts) {
  bool changed = false;
  if (std::any_of(keys.voiceprints.begin(), keys.voiceprints.end(),
                  [&](const records::Voiceprint& v) {
                    return v.contact_id && gone.contains(*v.contact_id);
                  })) {
    records::drop_voiceprints_of_deleted_contacts(keys, gone);
    changed = true;
  }
  for (records::Voiceprint& voiceprint : keys.voiceprints) {
    if (!voiceprint.contact_id) continue;
    if (auto to = contacts.joined.find(*voiceprint.contact_id); to != contacts.joined.end()) {
      voiceprint.contact_id = to->second;
      changed = true;
    }
  }
  return changed;
}

// Moves voices to the contact theirs was joined into. A voice whose contact is gone keeps its
// contact_id; the id and its deletion time are returned instead, once however many voices name it,
// in the form follow_contacts_in_keys takes as `gone`.
std::map<std::string, std::int64_t> follow_contacts_in_voices(
    records::VoicesFile& voices, const library::IdRedirects& contacts) {
  std::map<std::string, std::int64_t> gone;
  for (records::Voice& voice : voices.voices) {
    if (!voice.contact_id) continue;
    if (auto to = contacts.joined.find(*voice.contact_id); to != contacts.joined.end()) {
      voice.contact_id = to->second;
    } else if (auto at = contacts.gone.find(*voice.contact_id); at != contacts.gone.end()) {
      gone.insert(*at);
    }
  }
  return gone;
}

// A folder whose manifest fails to load or update is logged and skipped, and the return value
// counts only manifests the update reported as changed. A failure to list the folders also gives
// 0, just as an empty map does.
std::size_t follow_merged_voices_in_manifests(const library::LibraryContext& ctx,
                                              const std::map<std::string, std::string>& joined) {
  if (joined.empty()) return 0;
  auto folders = sessions::list_session_dirs(ctx.sessions_root());
  if (!folders) return 0;
  auto names_retired = [&](const records::SessionManifest& manifest) {
    return std::any_of(manifest.speaker_map.begin(), manifest.speaker_map.end(),
                       [&](const records::SpeakerLabel& label) {
                         return label.voiceprint_id && joined.contains(*label.voiceprint_id);
                       });
  };
  std::size_t rewritten = 0;
  for (const std::filesystem::path& folder : *folders) {
    auto handle = recording::load_session_manifest(folder);
    if (!handle) {
      TAMSU_WARN(kTarget, "sync: {} could not follow the merged voices: {}", folder.string(),
                 handle.error().to_string());
      continue;
    }
    if (!names_retired(handle->manifest)) continue;
    auto updated = recording::update_session_manifest(*handle, [&](records::SessionManifest& m) {
      for (records::SpeakerLabel& label : m.speaker_map) {
        if (!label.voiceprint_id) continue;
        if (auto to = joined.find(*label.voiceprint_id); to != joined.end())
          label.voiceprint_id = to->second;
      }
    });
    if (!updated) {
      TAMSU_WARN(kTarget, "sync: {} could not follow the merged voices: {}", folder.string(),
                 updated.error().to_string());
      continue;
    }
    if (*updated) ++rewritten;
  }
  // The index is invalidated once, after the loop, and not when nothing was rewritten.
  if (rewritten > 0) library::invalidate_library_index();
  return rewritten;
}

}  // namespace tamsu::phone_sync
