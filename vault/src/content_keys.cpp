/*
 * Opens a profile's content keys with the vault passphrase, holds their secrets in the sealing
 * state and picks one as active; when the profile has no key it can make one with recovery words.
 * Openings and new keys run under mutex_, and note the sealing state's clear count before copying
 * the passphrase, so a lock in between ends in Locked instead of a held key. The const questions
 * (pending, status) don't take mutex_: they read the folder, the held ids and tried_, a
 * per-profile record of vault copies already attempted, kept under tried_mutex_. Files of a new
 * key go out as one committed set.
 */
#include "tamsu/vault/content_keys.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "content_key_files.hpp"
#include "tamsu/common/base64.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/logging/rate_limit.hpp"
#include "tamsu/sealfile/recovery.hpp"
#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/syncsafe/files.hpp"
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
// A words note without a computer's name in it. This code never writes it; encryption_status
// counts it beside the per-computer marker.
constexpr std::string_view kLegacyWordsPending = "content.words.pending";

// Paths compare by components; a trailing separator must not make a second
// profile of the same folder.
fs::path profile_key(const fs::path& profile_dir) {
  // Iterating "/home/a/p/" yields "/", "home", "a", "p" and an empty last part; dropping the empty
  // one gives the same key as "/home/a/p". Nothing else is normalized: "." parts and symbolic
  // links still make distinct keys.
  fs::path key;
  for (const fs::path& part : profile_dir) {
    if (!part.empty()) key /= part;
  }
  return key;
}

// Unlike label_of there is no "content" fallback: none means the entry names no key, which
// content_keys_pending must tell apart from an entry whose key is known.
std::optional<std::string> labelled_id(const ContentKeyEntry& key) {
  if (key.key_id) return key.key_id;
  if (key.public_key) return sealfile::content_key_id(*key.public_key);
  return std::nullopt;
}

bool has_vault_copy(const ContentKeyEntry& key) {
  return is_plain_file(sealfile::content_key_file_path(key, "vault.json"));
}

std::vector<ContentKeyEntry> listed_keys(const fs::path& profile_dir) {
  auto keys = sealfile::list_content_public_keys(profile_dir);
  if (!keys) {
    TAMSU_WARN(kTarget, "content key: profile not listed: {}", keys.error().display());
    return {};
  }
  return std::move(*keys);
}

std::set<std::string> held_ids(const sealfile::SealingState& sealing) {
  return held_content_key_ids(sealing);
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// One warning a minute about vault copies that do not read; the repeats
// held back in between.
std::optional<std::uint64_t> unread_copy_warnings() {
  // Function statics, so every ContentKeys object in the process shares the one limit; the mutex
  // covers both the limiter and callers on different threads.
  static std::mutex mutex;
  static log::TimeRateLimiter limiter(common::real_clock());
  std::lock_guard lock(mutex);
  return limiter.admit();
}

}  // namespace

namespace detail {

std::expected<void, VaultError> write_synced(const fs::path& path, std::string_view bytes) {
  if (auto written = syncsafe::write_atomic_synced(path, syncsafe::as_bytes(bytes)); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

std::string pub_file_text(const ContentPublicKey& key) {
  return common::base64_encode(std::span<const std::uint8_t>(key.bytes)) + "\n";
}

std::string label_of(const ContentKeyEntry& key) {
  if (key.key_id) return *key.key_id;
  if (key.public_key) return sealfile::content_key_id(*key.public_key);
  return "content";
}

std::optional<std::string> vault_copy_fingerprint(const ContentKeyEntry& key) {
  struct stat info {};
  const fs::path copy = sealfile::content_key_file_path(key, "vault.json");
  if (::stat(copy.c_str(), &info) != 0) return std::nullopt;
  // Example: label "k1", 412 bytes, modified at 1700000000.5 s gives "k1:412:1700000000500000000".
  // Times before 1970 are clamped to 0, so only label and length tell such copies apart.
  std::int64_t ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  if (ns < 0) ns = 0;
  return fmt::format("{}:{}:{}", label_of(key), info.st_size, ns);
}

}  // namespace detail

struct ContentKeys::Found {
  ContentSecret secret;
};

// Compact layout, for example
// {"content_key":"ok","words_pending":false,"migration":{"done":3,"total":10}}. A writer that
// fails to finish yields an empty string, not an error.
std::string encryption_status_json(const EncryptionStatus& status) {
  json::Writer writer(json::WriterOptions{.layout = json::Layout::Compact});
  writer.begin_object();
  writer.member("content_key", status.content_key);
  writer.member("words_pending", status.words_pending);
  writer.key("migration");
  writer.begin_object();
  writer.member("done", status.migration.done);
  writer.member("total", status.migration.total);
  writer.end_object();
  writer.end_object();
  auto text = std::move(writer).finish();
  return text ? std::move(*text) : std::string();
}

// The doubled braces are fmt's escape for literal ones: 3 and 10 give {"done":3,"total":10}.
std::string progress_count_json(std::uint64_t done, std::uint64_t total) {
  return fmt::format(R"({{"done":{},"total":{}}})", done, total);
}

// Undoes the joining in create_content_key, which puts exactly one space between words. "ab cd"
// takes [0,2), moves start to 3, finds no further space and takes the rest. An empty phrase gives
// one empty word, and two spaces in a row would give an empty word between them.
std::vector<std::string> split_recovery_words(const SecretBytes& phrase) {
  std::vector<std::string> words;
  const std::string_view text = text_of(phrase);
  std::size_t start = 0;
  while (true) {
    const std::size_t space = text.find(' ', start);
    words.emplace_back(text.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

ContentKeys::ContentKeys() : ContentKeys(Options{}) {}
ContentKeys::ContentKeys(Options options) : options_(std::move(options)) {}
// Keeps a pointer to `sealing`, which must therefore outlive this object.
ContentKeys::ContentKeys(sealfile::SealingState& sealing)
    : ContentKeys([&] {
        Options options;
        options.sealing = &sealing;
        return options;
      }()) {}

sealfile::SealingState& ContentKeys::sealing() const {
  return options_.sealing != nullptr ? *options_.sealing : sealfile::sealing_state();
}

void ContentKeys::invalidate_index() const {
  if (options_.invalidate_library_index) options_.invalidate_library_index();
}

// None covers a missing file, a wrong passphrase and a read failure alike; only the last sets
// *unread, and only when the caller passed a pointer. The flag is never reset to false here, so
// the caller must start it at false.
std::optional<SecretBytes> ContentKeys::open_sealed(const fs::path& path,
                                                    std::string_view passphrase, bool* unread) {
  if (!is_plain_file(path)) return std::nullopt;
  // Counted before the attempt, so failed openings count too; a path that is no plain file returns
  // earlier and doesn't.
  derivations_.fetch_add(1);
  auto opened = open_passphrase_file(path, passphrase, "content key");
  if (opened) return std::move(*opened);
  if (opened.error().kind == VaultErrorKind::Io) {
    // The watch tries such a copy again every few seconds.
    if (auto held_back = unread_copy_warnings()) {
      TAMSU_WARN(kTarget, "content key: {} could not be read ({}); tried again later{}",
                 path.filename().string(), opened.error().text,
                 log::similar_suppressed_suffix(*held_back));
    }
    if (unread != nullptr) *unread = true;
  }
  return std::nullopt;
}

// A key without an inspectable vault copy has no fingerprint and so never counts as tried. A
// rewritten copy has a new size or time, hence a fingerprint not in the set, and becomes untried
// by itself.
bool ContentKeys::tried(const ContentKeyPlace& place, const ContentKeyEntry& key) const {
  const std::optional<std::string> fingerprint = vault_copy_fingerprint(key);
  if (!fingerprint) return false;
  std::lock_guard lock(tried_mutex_);
  auto found = tried_.find(profile_key(place.profile_dir));
  return found != tried_.end() && found->second.contains(*fingerprint);
}

void ContentKeys::mark_tried(const ContentKeyPlace& place,
                             const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return;
  std::lock_guard lock(tried_mutex_);
  tried_[profile_key(place.profile_dir)].insert(*fingerprint);
}

// Tries each key not in `held` and returns the secrets that opened; labels of keys whose vault
// copy could not be read go to `unread`. It also tidies the files of each key it opens: staged
// copies, the archived marker, a missing pub file. Failures of that tidying are logged and don't
// cost the key, since its secret is already in hand.
std::vector<ContentKeys::Found> ContentKeys::open_every_key(
    const std::vector<ContentKeyEntry>& keys, const std::set<std::string>& held,
    std::string_view passphrase, std::set<std::string>& unread) {
  std::vector<Found> found;
  for (const ContentKeyEntry& key : keys) {
    if (held.contains(label_of(key))) continue;
    const fs::path copy = sealfile::content_key_file_path(key, "vault.json");
    std::optional<ContentSecret> secret;
    bool copy_unread = false;
    // Tries one path and fills `secret` only when the content is a well-formed 32-byte key that
    // matches this entry, so a file belonging to another key is not taken for it. Read failures
    // are noted for the regular copy only, not for the staged one.
    auto opens = [&](const fs::path& path) {
      std::optional<SecretBytes> plain =
          open_sealed(path, passphrase, path == copy ? &copy_unread : nullptr);
      if (!plain) return false;
      auto candidate = sealfile::SecretKey32::from_bytes(plain->span());
      if (!candidate) return false;
      ContentSecret content(candidate->bytes());
      if (!sealfile::secret_matches_content_key(key, content)) return false;
      secret.emplace(std::move(content));
      return true;
    };
    if (!opens(copy)) {
      // A copy staged by a passphrase change that stopped before its
      // commit, sealed under the passphrase now in force: it is the one to
      // keep.
      const fs::path staged = fs::path(copy.native() + ".next");
      if (!opens(staged)) {
        // Not read is not tried: nothing is known of the key yet.
        if (copy_unread) unread.insert(label_of(key));
        continue;
      }
      if (auto moved = syncsafe::rename_retrying(staged, copy); !moved) {
        TAMSU_WARN(kTarget, "content key: staged content key not moved into place: {}",
                   moved.error().display());
      }
    }
    const fs::path words = sealfile::content_key_file_path(key, "words.vault.json");
    const fs::path staged_words = fs::path(words.native() + ".next");
    // Reached only once the key itself opened. The staged words must open under the same
    // passphrase before they replace the regular ones; otherwise words sealed under a passphrase
    // not in force could overwrite a usable copy.
    if (is_plain_file(staged_words) && open_sealed(staged_words, passphrase)) {
      if (auto moved = syncsafe::rename_retrying(staged_words, words); !moved) {
        TAMSU_WARN(kTarget, "content key: staged recovery words not moved into place: {}",
                   moved.error().display());
      }
    }
    // The key opens after all, so the archiving done by content_key_start_new is taken back.
    if (sealfile::content_key_is_archived(key)) {
      if (auto removed =
              syncsafe::remove_file_retrying(sealfile::content_key_file_path(key, "archived"));
          !removed) {
        TAMSU_WARN(kTarget, "content key: archived marker of {} not removed: {}", label_of(key),
                   removed.error().display());
      }
    }
    const fs::path pub = sealfile::content_key_file_path(key, "pub");
    // Written only when the entry has no public key and no pub file exists; a pub file that is
    // there but gave no key is left as it is. With the file in place a listing can name the key
    // without its secret.
    if (!key.public_key && !is_plain_file(pub)) {
      if (auto written = write_synced(pub, pub_file_text(sealfile::public_key_of(*secret)));
          !written) {
        TAMSU_WARN(kTarget, "content key: public key of {} not written: {}", label_of(key),
                   written.error().text);
      }
    }
    found.push_back(Found{std::move(*secret)});
  }
  return found;
}

std::expected<OpenResult, VaultError> ContentKeys::open_content_keys(
    const ContentKeyPlace& place, const PassphraseSource& passphrase, bool create) {
  std::lock_guard lock(mutex_);
  // Counted before the passphrase is copied: a lock after this point makes
  // every key derived from the copy go unheld.
  const std::uint64_t clears = sealing().clear_count();
  auto held_passphrase = passphrase();
  if (!held_passphrase) return std::unexpected(held_passphrase.error());
  return open_locked(place, text_of(*held_passphrase), create, clears);
}

// The body shared by both modes; the caller holds mutex_ and took `clears` before it got the
// passphrase. With `create` every key is opened afresh and the held set is replaced; without it,
// held keys are skipped and new ones are added.
std::expected<OpenResult, VaultError> ContentKeys::open_locked(const ContentKeyPlace& place,
                                                               std::string_view passphrase,
                                                               bool create, std::uint64_t clears) {
  sealfile::SealingState& state = sealing();
  state.set_sealing_profile(place.profile_dir, content_active_marker_name(place.machine_slug));
  const std::vector<ContentKeyEntry> keys = listed_keys(place.profile_dir);
  // An empty set makes open_every_key skip nothing. That matters for `create`, which replaces the
  // whole held set below: a skipped key would be dropped from it.
  const std::set<std::string> held = create ? std::set<std::string>{} : held_ids(state);
  std::set<std::string> unread;
  std::vector<Found> found = open_every_key(keys, held, passphrase, unread);
  for (const ContentKeyEntry& key : keys) {
    const std::optional<std::string> fingerprint = vault_copy_fingerprint(key);
    if (!unread.contains(label_of(key))) {
      mark_tried(place, fingerprint);
    } else if (fingerprint) {
      // Whatever an earlier opening found, this one learnt nothing.
      std::lock_guard lock(tried_mutex_);
      tried_[profile_key(place.profile_dir)].erase(*fingerprint);
    }
  }

  OpenResult result;
  if (create) {
    result.changed = !found.empty();
    std::vector<ContentSecret> secrets;
    for (Found& one : found) secrets.push_back(std::move(one.secret));
    // Also called when nothing opened, which leaves the held set empty and leads to the creation
    // or the outcome further down.
    if (!state.set_held_content_keys_unless_cleared(std::move(secrets), clears)) {
      return std::unexpected(VaultError::locked());
    }
  } else {
    for (Found& one : found) {
      bool added = false;
      // An entry labelled "content" is opened again even if its key is already held, because held
      // ids never carry that label; so `changed` follows `added`, not the number of keys found.
      if (!state.hold_content_key_unless_cleared(std::move(one.secret), clears, &added)) {
        return std::unexpected(VaultError::locked());
      }
      if (added) result.changed = true;
    }
  }
  invalidate_index();

  if (state.has_content_keys()) {
    if (auto active = activate_content_key(place, true); !active) {
      return std::unexpected(active.error());
    }
    result.outcome = OpenOutcome::Opened;
    return result;
  }
  // No key is held from here on, so none may stay active for new sessions either.
  state.clear_active_content_key();
  if (keys.empty()) {
    if (!create) return OpenResult{OpenOutcome::NotAvailable, false, {}};
    auto words = create_content_key(place, passphrase, clears);
    if (!words) return std::unexpected(words.error());
    return OpenResult{OpenOutcome::Created, true, std::move(*words)};
  }
  // A copy that could not be read has not arrived yet, as far as anyone
  // can tell: no recovery words are asked for it.
  const bool all_arrived = unread.empty() && std::all_of(keys.begin(), keys.end(), has_vault_copy);
  return OpenResult{all_arrived ? OpenOutcome::Unopenable : OpenOutcome::NotAvailable, false, {}};
}

// Expects mutex_ held, no content key held and `clears` taken before the passphrase was copied.
// Returns the five recovery words joined by single spaces. An error after the commit leaves the
// key on disk with its words noted as pending, so they can still be shown later.
std::expected<SecretBytes, VaultError> ContentKeys::create_content_key(const ContentKeyPlace& place,
                                                                       std::string_view passphrase,
                                                                       std::uint64_t clears) {
  sealfile::ContentKeyPair pair = sealfile::new_content_key_pair();
  const std::array<std::string_view, 5> drawn = sealfile::generate_recovery_phrase();
  SecretBytes words;
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    if (i > 0) words.append(syncsafe::as_bytes(" "));
    words.append(syncsafe::as_bytes(drawn[i]));
  }
  const ContentKeyEntry key =
      sealfile::content_key_entry_for_public_key(place.profile_dir, pair.public_key);

  // Sealed before anything is written, so a refused passphrase writes
  // nothing.
  auto vault_copy = seal_to_passphrase_json(pair.secret.bytes(), passphrase);
  if (!vault_copy) return std::unexpected(vault_copy.error());
  auto words_copy = seal_to_passphrase_json(words.span(), passphrase);
  if (!words_copy) return std::unexpected(words_copy.error());
  const std::string recovery =
      sealfile::create_recovery_record(text_of(words), pair.secret, *options_.clock);

  const std::string id = sealfile::content_key_id(pair.public_key);
  // The words are the only way back to the key when the passphrase is
  // lost, so the note that they are still to be shown lands before the key
  // does: a crash after the key's files can never leave them unshown. A
  // crash before the files leaves a note for a key that is not there; the
  // next unlock makes a key and notes that one instead.
  if (auto marked =
          write_synced(words_pending_marker_path(place.profile_dir, place.machine_slug), id);
      !marked) {
    return std::unexpected(marked.error());
  }

  // One committed set, renamed in this order: the recovery file and the
  // words copy before the vault copy, so no key is ever usable without a
  // way back; and a crash before the set's marker leaves no file a listing
  // would take for a key.
  const std::vector<SetFile> files = {
      {sealfile::content_key_file_path(key, "recovery.json"), to_bytes(recovery)},
      {sealfile::content_key_file_path(key, "words.vault.json"), to_bytes(*words_copy)},
      {sealfile::content_key_file_path(key, "pub"), to_bytes(pub_file_text(pair.public_key))},
      {sealfile::content_key_file_path(key, "vault.json"), to_bytes(*vault_copy)},
  };
  if (auto committed = commit_file_set(place.profile_dir, files); !committed) {
    return std::unexpected(io_error(committed.error()));
  }

  // A key made for a vault that locked meanwhile stays on disk, where the
  // next unlock opens it.
  if (!sealing().hold_content_key_unless_cleared(std::move(pair.secret), clears)) {
    return std::unexpected(VaultError::locked());
  }
  // The copy was sealed under this very passphrase, so without the mark pending_content_key would
  // report it as waiting to be opened.
  mark_tried(place, vault_copy_fingerprint(key));
  // false: the words note for this id was already written above, before the files.
  if (auto active = activate_content_key(place, false); !active) {
    return std::unexpected(active.error());
  }
  invalidate_index();
  return words;
}

// Chooses the active key among the held ones and records it in this computer's marker. Does
// nothing when none is held. The choice takes effect in memory before the marker is written, so a
// write error returned here doesn't undo it.
std::expected<void, VaultError> ContentKeys::activate_content_key(const ContentKeyPlace& place,
                                                                  bool note_words) {
  sealfile::SealingState& state = sealing();
  const std::vector<ContentPublicKey> held = state.held_content_keys();
  if (held.empty()) return {};
  const fs::path marker = active_content_marker_path(place.profile_dir, place.machine_slug);
  auto marker_text = syncsafe::read_to_string_retrying(marker);
  // A missing or unreadable marker becomes an empty string, which matches no key id; trimming lets
  // a marker ending in a line feed still match.
  const std::string marked =
      marker_text ? std::string(common::trim_white_space(*marker_text)) : std::string();

  // The key this computer already uses stays active while it is held, so a
  // key synced in from another computer never moves new sessions by the
  // accident of its id; the smallest id decides only when none is marked.
  for (const ContentPublicKey& key : held) {
    if (sealfile::content_key_id(key) == marked) {
      state.set_active_content_key(key);
      return {};
    }
  }
  // Held ids "c4" and "a9" give "a9", whatever order they were opened in. The list isn't empty
  // here, as the early return above ensures, so the iterator can be dereferenced.
  const ContentPublicKey chosen = *std::min_element(
      held.begin(), held.end(), [](const ContentPublicKey& a, const ContentPublicKey& b) {
        return sealfile::content_key_id(a) < sealfile::content_key_id(b);
      });
  const std::string id = sealfile::content_key_id(chosen);
  state.set_active_content_key(chosen);
  // The words note first, for the reason create_content_key gives.
  if (marker_text && note_words) {
    if (auto noted =
            write_synced(words_pending_marker_path(place.profile_dir, place.machine_slug), id);
        !noted) {
      return noted;
    }
  }
  return write_synced(marker, id);
}

// Gives up on the existing keys and makes a fresh one, only when none is held and every listed key
// has a vault copy that was tried in its present form. The checks come before the first write, so
// a refusal changes no file.
std::expected<SecretBytes, VaultError> ContentKeys::content_key_start_new(
    const ContentKeyPlace& place, const PassphraseSource& passphrase) {
  std::lock_guard lock(mutex_);
  const std::uint64_t clears = sealing().clear_count();
  auto held_passphrase = passphrase();
  if (!held_passphrase) return std::unexpected(held_passphrase.error());
  if (sealing().has_content_keys()) {
    return std::unexpected(VaultError::config("a content key is already open"));
  }
  const std::vector<ContentKeyEntry> keys = listed_keys(place.profile_dir);
  const bool waiting = keys.empty() || std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
                         return !has_vault_copy(key) || !tried(place, key);
                       });
  if (waiting) {
    return std::unexpected(VaultError::config(
        "a content key of this profile has not synced in or not been tried yet"));
  }
  sealing().set_sealing_profile(place.profile_dir, content_active_marker_name(place.machine_slug));
  // Old keys are marked, not deleted: should one open later, open_every_key removes its marker. A
  // failed write stops before the new key is made, and markers already written stay; a repeated
  // call skips those.
  for (const ContentKeyEntry& key : keys) {
    if (sealfile::content_key_is_archived(key)) continue;
    if (auto archived = write_synced(sealfile::content_key_file_path(key, "archived"), "");
        !archived) {
      return std::unexpected(archived.error());
    }
  }
  return create_content_key(place, text_of(*held_passphrase), clears);
}

// Only builds the new contents in memory; the caller commits them together with the other files of
// the change, so an error here leaves every file as it was. Missing copies are skipped, and a file
// that was read but doesn't open under the old passphrase stays out of the set.
std::expected<std::vector<SetFile>, VaultError> ContentKeys::reseal_content_key_files(
    const ContentKeyPlace& place, std::string_view old_passphrase,
    std::string_view new_passphrase) {
  // A listing that fails is no profile without keys: the keys not listed
  // would stay under the passphrase the change retires.
  auto keys = sealfile::list_content_public_keys(place.profile_dir);
  if (!keys) {
    return std::unexpected(unread_before_change("the profile folder", io_error(keys.error())));
  }
  std::vector<SetFile> files;
  for (const ContentKeyEntry& key : *keys) {
    for (std::string_view suffix : {"vault.json", "words.vault.json"}) {
      const fs::path path = sealfile::content_key_file_path(key, suffix);
      if (!is_plain_file(path)) continue;
      derivations_.fetch_add(1);
      auto plain = open_passphrase_file(path, old_passphrase, "content key");
      if (!plain) {
        // Left behind under a passphrase the change retires, a copy that
        // could not be read now would never open again: the change stops
        // before anything is written.
        if (plain.error().kind == VaultErrorKind::Io) {
          return std::unexpected(unread_before_change(path.filename().string(), plain.error()));
        }
        TAMSU_WARN(kTarget, "content key: {} does not open with the current key; left as it is",
                   path.filename().string());
        continue;
      }
      auto sealed = seal_to_passphrase_json(plain->span(), new_passphrase);
      if (!sealed) return std::unexpected(sealed.error());
      files.push_back({path, to_bytes(*sealed)});
    }
  }
  return files;
}

// Asks whether an opening has something new to try now: one copy that is present and untried
// suffices. Keys whose copy has not arrived don't count here, while content_keys_pending counts
// them.
bool ContentKeys::pending_content_key(const ContentKeyPlace& place) const {
  for (const ContentKeyEntry& key : listed_keys(place.profile_dir)) {
    if (has_vault_copy(key) && !tried(place, key)) return true;
  }
  return false;
}

bool ContentKeys::content_keys_pending(const ContentKeyPlace& place,
                                       const std::optional<ContentPublicKey>& extra) const {
  const std::vector<ContentKeyEntry> keys = listed_keys(place.profile_dir);
  const std::set<std::string> held = held_ids(sealing());
  // Pending means not held and still able to open: the copy is absent, or present but untried. An
  // entry without an id can't be checked against the held ids and is judged by its copy alone.
  auto is_pending = [&](const ContentKeyEntry& key) {
    const std::optional<std::string> id = labelled_id(key);
    if (id && held.contains(*id)) return false;
    return !has_vault_copy(key) || !tried(place, key);
  };
  if (!extra) return std::any_of(keys.begin(), keys.end(), is_pending);
  // An unlabelled entry might be the wanted key. Once its copy has been tried without any listed
  // entry naming the wanted id, the key is no longer awaited; with no such entry, or an empty
  // profile, it may still arrive and the answer is true.
  bool interim = true;
  for (const ContentKeyEntry& key : keys) {
    if (!labelled_id(key) && !is_pending(key)) interim = false;
  }
  const std::string wanted = sealfile::content_key_id(*extra);
  if (held.contains(wanted)) return false;
  bool labelled = false;
  for (const ContentKeyEntry& key : keys) {
    if (labelled_id(key) != wanted) continue;
    labelled = true;
    // One entry for the wanted id that was tried in vain settles it, even if another entry with
    // the same id is still pending.
    if (!is_pending(key)) return false;
  }
  return labelled ? true : interim;
}

EncryptionStatus ContentKeys::encryption_status(const ContentKeyPlace& place,
                                                bool vault_unlocked) const {
  EncryptionStatus status;
  if (sealing().has_content_keys()) {
    status.content_key = "ok";
  } else {
    const std::vector<ContentKeyEntry> keys = listed_keys(place.profile_dir);
    // The empty check is needed because all_of over no keys is true, which would report a profile
    // without keys as having every copy.
    if (keys.empty() || !std::all_of(keys.begin(), keys.end(), has_vault_copy)) {
      status.content_key = "missing";
    } else {
      // A copy not tried since it changed (one that could not be read) may
      // still open: only copies tried in vain make the key unopenable.
      const bool all_tried = std::all_of(
          keys.begin(), keys.end(), [&](const ContentKeyEntry& key) { return tried(place, key); });
      // With all copies present but none held: a locked vault reports "ok", as the passphrase is
      // not there to judge them by; an unlocked one reports "unopenable" once all were tried, and
      // "missing" while one is untried.
      status.content_key = !vault_unlocked ? "ok" : all_tried ? "unopenable" : "missing";
    }
  }
  status.words_pending =
      is_plain_file(words_pending_marker_path(place.profile_dir, place.machine_slug)) ||
      is_plain_file(place.profile_dir / kLegacyWordsPending);
  const SealProgressTable& table =
      options_.progress != nullptr ? *options_.progress : seal_progress_table();
  status.migration = table.progress_for(place.profile_dir);
  return status;
}

// The process-wide instance, made on first use with default options, so it works on the process's
// sealing state.
ContentKeys& content_keys() {
  static ContentKeys keys;
  return keys;
}

std::set<std::string> held_content_key_ids(const sealfile::SealingState& sealing) {
  std::set<std::string> ids;
  for (const ContentPublicKey& key : sealing.held_content_keys()) {
    ids.insert(sealfile::content_key_id(key));
  }
  return ids;
}

bool awaits_content_key(const fs::path& profile_dir,
                        const std::optional<ContentPublicKey>& key_file_key) {
  // The empty machine slug does no harm: content_keys_pending uses only the profile folder, never
  // the per-computer markers. The answer rests on what the process-wide instance has tried, not on
  // another ContentKeys object.
  return content_keys().content_keys_pending(ContentKeyPlace{profile_dir, {}}, key_file_key);
}

}  // namespace tamsu::vault
