// The profile's content keys: opened into the sealing state when the vault
// opens, the first one made when the profile has none, the active key of
// this computer, a new key on request, the recovery words of each key, the
// re-sealing of the key files for a passphrase change, and the encryption
// status the interface shows.
//
// Files of one key in the profile folder, "content.{id}.{suffix}":
// "vault.json" (the secret sealed under the vault passphrase),
// "words.vault.json" (the recovery words, the same), "recovery.json" (the
// secret wrapped under the words), "pub" (the public key in Base64), and
// "archived" (set aside by a new key). Files of this computer:
// "content.{slug}.active" and "content.{slug}.words.pending".
//
//   ContentKeys& keys = content_keys();
//   auto opened = keys.open_content_keys(place, passphrase, /*create=*/true);
//   if (opened && opened->outcome == OpenOutcome::Created) announce(opened->words);
//
// Lock order: the content-key lock (every operation that takes keys in,
// makes one or restores one holds it throughout), then the vault's locks
// (only to copy the passphrase), then the tried set's and the sealing
// state's own mutexes. No file is read or written under the tried set's.
//
// A lock may come while a key is being derived (each derivation takes a
// good part of a second); the lock wins: what was derived from the
// passphrase copied before it is wiped, never held, and the operation
// answers Locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/vault/seal_progress.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::sealfile {
class SealingState;
}

namespace tamsu::vault {

// The outcome of taking the profile's content keys in.
enum class OpenOutcome : std::uint8_t {
  // A content key of the profile is held.
  Opened,
  // The profile had none; one was made (its words come with the result).
  Created,
  // None is held: the profile has none (and none was to be made), or some
  // key's vault copy is not (yet) in the profile.
  NotAvailable,
  // None is held although every key has its vault copy.
  Unopenable,
};

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::NotAvailable;
  // The held keys changed during the call.
  bool changed = false;
  // Created: the five words, single spaces between them.
  sealfile::SecretBytes words;
};

// The profile and this computer's name for its marker files.
struct ContentKeyPlace {
  std::filesystem::path profile_dir;
  std::string machine_slug;
};

// The vault passphrase, asked for only once the content-key lock is held
// (VaultState::passphrase_bytes): Locked when the vault is locked.
using PassphraseSource = std::function<std::expected<sealfile::SecretBytes, VaultError>()>;

struct EncryptionStatus {
  // "ok", "missing" or "unopenable".
  std::string content_key;
  bool words_pending = false;
  SealProgress migration;
};

// {"content_key":…,"words_pending":…,"migration":{"done":…,"total":…}}.
std::string encryption_status_json(const EncryptionStatus& status);
// {"done":…,"total":…}.
std::string progress_count_json(std::uint64_t done, std::uint64_t total);

// The words of a phrase, split at every single space.
std::vector<std::string> split_recovery_words(const sealfile::SecretBytes& phrase);

class ContentKeys {
 public:
  struct Options {
    // The state keys are taken into; null: the process's.
    sealfile::SealingState* sealing = nullptr;
    // Drops the library's cached index after the held keys were looked at;
    // unset while there is no index.
    std::function<void()> invalidate_library_index;
    // Stamps recovery files.
    const common::Clock* clock = &common::real_clock();
    // Where the sealing migration's progress is read; null: the process's.
    const SealProgressTable* progress = nullptr;
  };

  ContentKeys();
  explicit ContentKeys(Options options);
  // Keys taken into this sealing state, the rest as by default.
  explicit ContentKeys(sealfile::SealingState& sealing);
  ContentKeys(const ContentKeys&) = delete;
  ContentKeys& operator=(const ContentKeys&) = delete;

  // Takes the profile's keys in. With `create` (after an unlock) every key
  // is tried again and the held set becomes exactly the keys that open, and
  // a profile without any key gets its first; without it (a recheck) only
  // keys not held yet are tried and added.
  [[nodiscard]] std::expected<OpenResult, VaultError> open_content_keys(
      const ContentKeyPlace& place, const PassphraseSource& passphrase, bool create);

  // A new key for a profile whose keys have all arrived and none opens.
  // The old keys are marked archived. The new key's words.
  [[nodiscard]] std::expected<sealfile::SecretBytes, VaultError> content_key_start_new(
      const ContentKeyPlace& place, const PassphraseSource& passphrase);

  // The vault and words copies of every key that opens with `old_passphrase`,
  // sealed again under `new_passphrase`, as members of a committed file set;
  // a copy that does not open keeps its sealing (a warning says so). Writes
  // nothing. Run with the content-key lock held (`lock`).
  [[nodiscard]] std::expected<std::vector<SetFile>, VaultError> reseal_content_key_files(
      const ContentKeyPlace& place, std::string_view old_passphrase,
      std::string_view new_passphrase);

  // Some key's vault copy is on disk and this version of it was never tried
  // (the one test the watch thread and the status make before opening).
  bool pending_content_key(const ContentKeyPlace& place) const;
  // For the library's listing: whether a key (or the one with this public
  // key) is still awaited here.
  bool content_keys_pending(const ContentKeyPlace& place,
                            const std::optional<sealfile::ContentPublicKey>& extra) const;

  // The status as it stands; the caller rechecks first (check_content_keys)
  // when the vault is unlocked.
  EncryptionStatus encryption_status(const ContentKeyPlace& place, bool vault_unlocked) const;

  // The words of the active key, opened with `passphrase` (the vault's own
  // in machine mode: the caller chooses).
  [[nodiscard]] std::expected<sealfile::SecretBytes, VaultError> recovery_words_show(
      const ContentKeyPlace& place, std::string_view passphrase);
  // Brings a key back from its words and seals it again under the vault
  // passphrase.
  [[nodiscard]] std::expected<void, VaultError> recovery_words_restore(
      const ContentKeyPlace& place, const PassphraseSource& passphrase, std::string_view typed);
  // Removes this computer's words-pending marker (and the older shared one).
  [[nodiscard]] std::expected<void, VaultError> recovery_words_acknowledge(
      const ContentKeyPlace& place);

  // How the library's cached index is dropped; set once at start-up,
  // before any other call.
  void set_library_index_invalidator(std::function<void()> invalidate) {
    options_.invalidate_library_index = std::move(invalidate);
  }

  // The content-key lock, for a passphrase change that re-seals the key
  // files and must not meet an opening halfway.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // How many vault copies were opened with a passphrase (each one Argon2id
  // derivation): lets tests see that a failed copy is not tried again.
  std::uint64_t derivations() const { return derivations_.load(); }

 private:
  struct Found;

  // `clears`: the sealing state's clear count taken before the passphrase
  // was copied; a key derived after a later clear is wiped, not held.
  [[nodiscard]] std::expected<OpenResult, VaultError> open_locked(const ContentKeyPlace& place,
                                                                  std::string_view passphrase,
                                                                  bool create,
                                                                  std::uint64_t clears);
  // `unread`: the labels of keys whose vault copy could not be read (an
  // I/O error, not a copy that does not open), to be tried again.
  std::vector<Found> open_every_key(const std::vector<sealfile::ContentKeyEntry>& keys,
                                    const std::set<std::string>& held, std::string_view passphrase,
                                    std::set<std::string>& unread);
  [[nodiscard]] std::expected<sealfile::SecretBytes, VaultError> create_content_key(
      const ContentKeyPlace& place, std::string_view passphrase, std::uint64_t clears);
  [[nodiscard]] std::expected<void, VaultError> activate_content_key(const ContentKeyPlace& place,
                                                                     bool note_words);
  // Nothing when the file is absent, does not read or does not open;
  // `unread` is set when it was there and could not be read.
  std::optional<sealfile::SecretBytes> open_sealed(const std::filesystem::path& path,
                                                   std::string_view passphrase,
                                                   bool* unread = nullptr);
  bool tried(const ContentKeyPlace& place, const sealfile::ContentKeyEntry& key) const;
  void mark_tried(const ContentKeyPlace& place, const std::optional<std::string>& fingerprint);
  void invalidate_index() const;
  sealfile::SealingState& sealing() const;

  Options options_;
  std::mutex mutex_;
  mutable std::mutex tried_mutex_;
  std::map<std::filesystem::path, std::set<std::string>> tried_;
  std::atomic<std::uint64_t> derivations_{0};
};

// The process's content keys.
ContentKeys& content_keys();

// The ids (`content_key_id`) of the content keys the sealing state holds.
std::set<std::string> held_content_key_ids(const sealfile::SealingState& sealing);

// Whether this machine still awaits a content key of the profile, as the
// library shows it on a session it cannot open: with the public key the
// session's key.json is wrapped to, whether that key is awaited; without
// one, whether any of the profile's keys is (the process's content keys'
// `content_keys_pending`).
bool awaits_content_key(const std::filesystem::path& profile_dir,
                        const std::optional<sealfile::ContentPublicKey>& key_file_key);

}  // namespace tamsu::vault
