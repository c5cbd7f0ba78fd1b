// The recovery words of the content keys: shown again, typed back to
// restore a key, acknowledged.
#include "tamsu/sealfile/recovery.hpp"

#include "content_key_files.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/content_keys.hpp"
#include "tamsu/vault/vault_files.hpp"

namespace tamsu::vault {

namespace fs = std::filesystem;
using sealfile::ContentKeyEntry;
using sealfile::ContentPublicKey;
using sealfile::ContentSecret;
using sealfile::SecretBytes;

using namespace detail;

namespace {

constexpr std::string_view kTarget = "vault::content_keys";
constexpr std::string_view kIncorrect = "The recovery key you entered is incorrect.";

// Reads the whole source, then writes the target atomically and synced; the source stays, so a
// failure here loses nothing.
std::expected<void, VaultError> copy_key_file(const fs::path& from, const fs::path& to) {
  auto bytes = syncsafe::read_retrying(from);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  if (auto written = syncsafe::write_atomic_synced(to, *bytes); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

// Such an entry cannot say which key its vault copy holds; the copy has to be opened to find out.
bool is_legacy_without_key(const ContentKeyEntry& key) { return !key.key_id && !key.public_key; }

// Keeps a key that the legacy slot's vault copy still holds from being
// overwritten by a restore into that slot: it gets files under its own id
// first.
std::expected<void, VaultError> move_legacy_content_key(const ContentKeyEntry& legacy,
                                                        const ContentPublicKey& restored,
                                                        std::string_view passphrase) {
  const fs::path legacy_copy = sealfile::content_key_file_path(legacy, "vault.json");
  // A copy that does not open under this passphrase, or does not hold a 32-byte key, leaves
  // nothing that can be moved. Both cases return success, and the restore goes on to write over
  // the slot.
  std::optional<SecretBytes> plain = open_passphrase_sealed_file(legacy_copy, passphrase);
  if (!plain) return {};
  auto secret = sealfile::SecretKey32::from_bytes(plain->span());
  if (!secret) return {};
  const ContentPublicKey held = sealfile::public_key_of(ContentSecret(secret->bytes()));
  // The slot already holds the key being restored, so writing over it loses no key.
  if (held == restored) return {};
  const ContentKeyEntry moved =
      sealfile::content_key_entry_for_public_key(legacy.profile_dir, held);
  // The sealed bytes are copied as they are, so the passphrase that opened the legacy copy opens
  // the moved one too.
  if (auto copied =
          copy_key_file(legacy_copy, sealfile::content_key_file_path(moved, "vault.json"));
      !copied) {
    return copied;
  }
  const fs::path words = sealfile::content_key_file_path(moved, "words.vault.json");
  const fs::path legacy_words = sealfile::content_key_file_path(legacy, "words.vault.json");
  // Words already stored under the key's own id are kept, and a legacy slot without a words file
  // is no error.
  if (!is_plain_file(words) && is_plain_file(legacy_words)) {
    if (auto copied = copy_key_file(legacy_words, words); !copied) return copied;
  }
  const fs::path pub = sealfile::content_key_file_path(moved, "pub");
  if (!is_plain_file(pub)) {
    if (auto written = write_synced(pub, pub_file_text(held)); !written) return written;
  }
  TAMSU_INFO(kTarget, "content key: {} moved to its own names before a restore", *moved.key_id);
  return {};
}

}  // namespace

// Looks up the active key's id, finds the listed entry with that id and a words file, and opens
// that file with the passphrase. No active key and no matching entry give the same error.
std::expected<SecretBytes, VaultError> ContentKeys::recovery_words_show(
    const ContentKeyPlace& place, std::string_view passphrase) {
  sealing().set_sealing_profile(place.profile_dir, content_active_marker_name(place.machine_slug));
  const std::optional<ContentPublicKey> active = sealing().active_content_key();
  const VaultError none = VaultError::config("no recovery words on this profile");
  if (!active) return std::unexpected(none);
  const std::string id = sealfile::content_key_id(*active);
  auto keys = sealfile::list_content_public_keys(place.profile_dir);
  if (!keys) return std::unexpected(io_error(keys.error()));
  for (const ContentKeyEntry& key : *keys) {
    std::optional<std::string> label = key.key_id;
    // An entry without an id gets one computed from its public key. With neither, the label stays
    // empty and equals no id, so the entry is skipped below.
    if (!label && key.public_key) label = sealfile::content_key_id(*key.public_key);
    const fs::path words = sealfile::content_key_file_path(key, "words.vault.json");
    if (label != id || !is_plain_file(words)) continue;
    auto plain = open_passphrase_file(words, passphrase, "recovery words");
    if (!plain) {
      // A copy that cannot be read says nothing of the passphrase typed.
      if (plain.error().kind == VaultErrorKind::Io) {
        return std::unexpected(unreadable_file(words.filename().string(), plain.error().text));
      }
      // Any failure other than an I/O error is reported as a wrong passphrase.
      return std::unexpected(VaultError::config("wrong passphrase"));
    }
    if (!common::is_valid_utf8(text_of(*plain))) {
      return std::unexpected(VaultError::config("recovery words unreadable"));
    }
    return std::move(*plain);
  }
  return std::unexpected(none);
}

// Finds the recovery file the typed words open, seals the key and the words under the vault
// passphrase, writes the files, and only then holds and activates the key. A failure before the
// writes leaves the target's vault and words copies as they were.
std::expected<void, VaultError> ContentKeys::recovery_words_restore(
    const ContentKeyPlace& place, const PassphraseSource& passphrase, std::string_view typed) {
  std::lock_guard lock(mutex_);
  // Read before the passphrase is fetched, so that a clear at any later point of the restore shows
  // up as a changed count when the key is about to be held.
  const std::uint64_t clears = sealing().clear_count();
  auto held_passphrase = passphrase();
  if (!held_passphrase) return std::unexpected(held_passphrase.error());
  // This is a view into the held passphrase, which must therefore live until both copies are
  // sealed.
  const std::string_view vault_passphrase = text_of(*held_passphrase);
  std::optional<SecretBytes> phrase = sealfile::normalize_recovery_phrase(typed);
  if (!phrase) return std::unexpected(VaultError::config(std::string(kIncorrect)));

  std::set<std::string> held;
  // Ids of the keys already open, so that words for one of them are recognised instead of being
  // restored again.
  for (const ContentPublicKey& key : sealing().held_content_keys()) {
    held.insert(sealfile::content_key_id(key));
  }
  auto keys = sealfile::list_content_public_keys(place.profile_dir);
  if (!keys) return std::unexpected(io_error(keys.error()));

  bool already = false;
  // A recovery file that could not be read may be the one the words open.
  std::optional<VaultError> unread;
  std::optional<ContentKeyEntry> target;
  std::optional<ContentSecret> secret;
  for (const ContentKeyEntry& key : *keys) {
    const fs::path recovery_path = sealfile::content_key_file_path(key, "recovery.json");
    auto record = syncsafe::read_retrying(recovery_path);
    if (!record) {
      // An entry without a recovery file is passed over. For other errors the first one is kept
      // and reported only if no later file opens.
      if (record.error().kind() != syncsafe::IoErrorKind::NotFound && !unread) {
        unread = unreadable_file(recovery_path.filename().string(), record.error().display());
      }
      continue;
    }
    auto opened = sealfile::restore_from_recovery_file(text_of(*phrase), *record);
    // Words that do not open this file may still open the next one, so this is not yet an error.
    if (!opened) continue;
    const ContentPublicKey restored = sealfile::public_key_of(*opened);
    // The search goes on, since a later entry may still give a key that is not held; the flag
    // matters only when none does.
    if (held.contains(sealfile::content_key_id(restored))) {
      already = true;
      continue;
    }
    if (sealfile::secret_matches_content_key(key, *opened)) {
      if (is_legacy_without_key(key)) {
        // This must come before the slot is written: the restore replaces its vault copy, which
        // may be the only copy of another key. If the move fails, the restore stops with the slot
        // untouched.
        if (auto moved = move_legacy_content_key(key, restored, vault_passphrase); !moved) {
          return std::unexpected(moved.error());
        }
      }
      target = key;
    } else if (!key.key_id) {
      // The legacy slot whose known public key is another key's: the
      // restored key gets names of its own, with a copy of the file that
      // brought it back.
      target = sealfile::content_key_entry_for_public_key(place.profile_dir, restored);
      // The record is copied unchanged, so the same words open it under the new names as well.
      if (auto copied = syncsafe::write_atomic_synced(
              sealfile::content_key_file_path(*target, "recovery.json"), *record);
          !copied) {
        return std::unexpected(io_error(copied.error()));
      }
    } else {
      // The entry has an id of its own but the opened key does not match it, so nothing is
      // restored from it.
      continue;
    }
    secret.emplace(std::move(*opened));
    break;
  }
  if (!target) {
    // The most telling reason wins. If one file cannot be read and another opens a key already
    // held, the answer is that the key is already open; with only the unreadable file, that file
    // is named; with neither, the words are called incorrect.
    if (already) {
      return std::unexpected(
          VaultError::config("the content key these recovery words open is already open"));
    }
    if (unread) return std::unexpected(*unread);
    return std::unexpected(VaultError::config(std::string(kIncorrect)));
  }

  const ContentPublicKey restored = sealfile::public_key_of(*secret);
  // The words copy before the vault copy, as a new key's are: stopped in
  // between, the key does not open yet and the words restore it again,
  // where the other order left a key in use whose words no longer open
  // under the vault's passphrase.
  auto vault_copy = seal_to_passphrase_json(secret->bytes(), vault_passphrase);
  if (!vault_copy) return std::unexpected(vault_copy.error());
  // Both copies are sealed in memory before either is written, so a sealing failure cannot leave
  // one new file beside an old one.
  auto words_copy = seal_to_passphrase_json(phrase->span(), vault_passphrase);
  if (!words_copy) return std::unexpected(words_copy.error());
  if (auto written =
          write_synced(sealfile::content_key_file_path(*target, "words.vault.json"), *words_copy);
      !written) {
    return written;
  }
  if (auto written =
          write_synced(sealfile::content_key_file_path(*target, "vault.json"), *vault_copy);
      !written) {
    return written;
  }
  const fs::path pub = sealfile::content_key_file_path(*target, "pub");
  // The pub file is written when the entry had no known public key or the file is gone; otherwise
  // the existing one stays.
  if (!target->public_key || !is_plain_file(pub)) {
    if (auto written = write_synced(pub, pub_file_text(restored)); !written) return written;
  }
  // A restored key is in use again, so its archived marker goes, but only after its key files are
  // written.
  if (sealfile::content_key_is_archived(*target)) {
    if (auto removed =
            syncsafe::remove_file_retrying(sealfile::content_key_file_path(*target, "archived"));
        !removed) {
      return std::unexpected(io_error(removed.error()));
    }
  }

  sealing().set_sealing_profile(place.profile_dir, content_active_marker_name(place.machine_slug));
  // Restored for a vault that locked meanwhile: the files are written and
  // the next unlock opens the key; it is not held now.
  if (!sealing().hold_content_key_unless_cleared(std::move(*secret), clears)) {
    return std::unexpected(VaultError::locked());
  }
  ContentKeyEntry held_entry = *target;
  // A legacy entry may have been listed without its public key; it is filled in before the
  // fingerprint is taken.
  if (!held_entry.public_key) held_entry.public_key = restored;
  mark_tried(place, vault_copy_fingerprint(held_entry));
  // The index is invalidated only once activation has succeeded; on an error the key is already
  // held and its files stay written.
  if (auto active = activate_content_key(place, false); !active) return active;
  invalidate_index();
  return {};
}

std::expected<void, VaultError> ContentKeys::recovery_words_acknowledge(
    const ContentKeyPlace& place) {
  // Two markers can ask for the acknowledgement, one named for this machine and one with a fixed
  // name. A missing marker is skipped, so acknowledging twice succeeds. If removing the first
  // fails, the second is left and a later call can finish.
  for (const fs::path& marker : {words_pending_marker_path(place.profile_dir, place.machine_slug),
                                 place.profile_dir / "content.words.pending"}) {
    if (!is_plain_file(marker)) continue;
    if (auto removed = syncsafe::remove_file_retrying(marker); !removed) {
      return std::unexpected(io_error(removed.error()));
    }
  }
  return {};
}

}  // namespace tamsu::vault
