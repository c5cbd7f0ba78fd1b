// The sealing state: the unlocked content keys, the profile they belong to,
// the content key new sessions are sealed to, and the cache of session keys
// with the pins that keep a folder's key cached while a recording,
// finalization or import works in it.
//
// "Locked" means no content secret is held. Session keys can still be made
// and wrapped to the active content key then, so recording goes on; only
// unwrapping a key.json needs a held secret.
//
// Lock order: a session folder's lock, then a folder's key-creation lock,
// then the state's mutex; never the reverse. File reads and writes happen
// outside the state's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/key_file.hpp"
#include "tamsu/sealfile/keys.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/retry.hpp"

namespace tamsu::sealfile {

// The session id of a folder: its last path component (invalid UTF-8
// replaced), with a staging folder ".{id}.importing" sharing its final
// folder's id. Format "session folder has no name" for the root or "..".
[[nodiscard]] std::expected<std::string, SealError> session_id_of_folder(
    const std::filesystem::path& folder);

class SealingState;

// One pin on a folder's cached session key. Given back exactly once: through
// SealingState::unpin_session_key, or when the token goes.
class PinToken {
 public:
  PinToken() = default;
  PinToken(PinToken&& other) noexcept;
  PinToken& operator=(PinToken&& other) noexcept;
  PinToken(const PinToken&) = delete;
  PinToken& operator=(const PinToken&) = delete;
  ~PinToken();

  const std::filesystem::path& folder() const { return folder_; }
  bool holds() const { return state_ != nullptr; }

 private:
  friend class SealingState;
  PinToken(SealingState* state, std::filesystem::path folder)
      : state_(state), folder_(std::move(folder)) {}

  SealingState* state_ = nullptr;
  std::filesystem::path folder_;
  bool parked_ = false;
};

class SealingState {
 public:
  explicit SealingState(syncsafe::Sleeper& sleeper = syncsafe::system_sleeper());
  ~SealingState();
  SealingState(const SealingState&) = delete;
  SealingState& operator=(const SealingState&) = delete;

  // Replaces both; the cached active content key stays.
  void set_sealing_profile(std::filesystem::path profile_dir,
                           std::optional<std::string> active_marker_name);

  // False (and the copy wiped) when a held key has the same public key.
  bool hold_content_key(ContentSecret secret);
  // Replaces the held keys (later duplicates dropped) and drops the cached
  // keys of folders without a pin.
  void set_held_content_keys(std::vector<ContentSecret> secrets);

  // Counts the clears: a key derived from a passphrase copied before a lock
  // must not be held after it. Take the count before the passphrase is
  // copied, and hold through the two below, which wipe the keys instead
  // (and answer false) when a clear came in between.
  std::uint64_t clear_count() const;
  bool hold_content_key_unless_cleared(ContentSecret secret, std::uint64_t clears_seen,
                                       bool* added = nullptr);
  bool set_held_content_keys_unless_cleared(std::vector<ContentSecret> secrets,
                                            std::uint64_t clears_seen);
  // Wipes every held key and drops the cached keys of folders without a
  // working pin. The profile, the marker name and the active content key
  // stay.
  void clear_sealing_keys();
  // What a lock does: the same, but a parked pin keeps no key, and the
  // given folders' keys stay too (the running recording's, which holds no
  // pin). A key kept by a working pin leaves with the last pin, as the work
  // in the folder ends.
  void clear_sealing_keys(std::span<const std::filesystem::path> keep_folders);
  bool has_content_keys() const;
  // The public keys of the held keys, in holding order.
  std::vector<ContentPublicKey> held_content_keys() const;
  // True when every content key the profile lists has its secret held (also
  // with no profile set or none listed). A profile whose listing cannot be
  // read is an error: it is not known to hold nothing.
  [[nodiscard]] std::expected<bool, SealError> holds_every_listed_content_key() const;

  // The key new sessions are wrapped to. Once cached it serves until it is
  // set or cleared, across locking. Loading it from the profile accepts only
  // a key whose secret is held, so a file planted in the profile or in a
  // session folder never chooses where new sessions are sealed.
  std::optional<ContentPublicKey> active_content_key();
  void set_active_content_key(const ContentPublicKey& key);
  void clear_active_content_key();

  // The session key a key.json's bytes hold, unwrapped with the held secret
  // of the active content key only: the proof that a wrap just written to
  // the active key opens, without lending the secret out. NoContentKey with
  // no active key, Locked with no secret held, OtherContentKey when the
  // active key's secret is not held or the file is wrapped to another key,
  // else what read_key_file says.
  [[nodiscard]] std::expected<SessionKey, SealError> unwrap_key_file_with_active_key(
      ByteView key_file);

  // The session key a key.json's bytes hold, unwrapped with the held secret
  // of the content key it names, whatever the cache holds for its folder
  // (which it neither reads nor fills). Locked with no secret held,
  // OtherContentKey when that key's secret is not held, else what
  // read_key_file says.
  [[nodiscard]] std::expected<SessionKey, SealError> unwrap_key_file_with_held_keys(
      ByteView key_file);

  // A TSE1 envelope to the active key; NoContentKey when there is none.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SealError> seal_to_active_content_key(
      ByteView context, ByteView payload);
  // Locked with no key held, OtherContentKey when no held key is the
  // recipient, else the first Format or Auth failure.
  [[nodiscard]] std::expected<SecretBytes, SealError> open_with_held_content_keys(
      ByteView context, ByteView envelope) const;
  // The same with the envelope's header apart and its body opened where it
  // lies (`open_sealed_envelope_in_place`).
  [[nodiscard]] std::expected<void, SealError> open_in_place_with_held_content_keys(
      ByteView context, ByteView header, SecretBytes& body) const;

  // The readers' entry: the cached key, or the one unwrapped from key.json
  // (then cached). Never writes. Format "no key.json in {folder}" when the
  // folder has none.
  [[nodiscard]] std::expected<SessionKey, SealError> session_key_for_folder(
      const std::filesystem::path& folder);
  // The writers' entry: the folder's key, making one and writing key.json
  // when the folder has none (Io NotFound when the folder itself is gone:
  // it is never made here). Derived from the active key's secret and the
  // session id when that secret is held, random otherwise. A key made here
  // stays cached (even while locked) until it is unpinned while locked,
  // forgotten, or the held keys change, so a later write into the folder
  // finds it.
  [[nodiscard]] std::expected<SessionKey, SealError> ensure_session_key(
      const std::filesystem::path& folder);
  // The other keys a file of the folder may be sealed with, after the
  // primary key from session_key_for_folder: the keys derived from every held
  // secret, then the keys of readable key.json conflict copies. No repeats,
  // never the primary key; never fails.
  CandidateKeys resolve_session_key(const std::filesystem::path& folder);

  PinToken pin_session_key(const std::filesystem::path& folder);
  // Removes one pin. The last one drops the cached key when no content
  // secret is held (with secrets held the key can be unwrapped again anyway,
  // but keeping it saves the work).
  void unpin_session_key(PinToken token);
  // Turns a working pin into a parked one: it still keeps the key cached,
  // but not across a lock (a stopped recording's pin waiting for its
  // finalization, which may never be asked for).
  void park_session_key(PinToken& token);
  // Drops the folder's cached key even when it is pinned; pins stay.
  void forget_session_key(const std::filesystem::path& folder);
  // Whether the folder holds at least one pin.
  bool sealing_state_has_folder(const std::filesystem::path& folder) const;
  // Whether the folder's key is in the cache.
  bool has_cached_session_key(const std::filesystem::path& folder) const;

 private:
  friend class PinToken;
  struct CreationSlot;
  class CreationLock;

  [[nodiscard]] std::expected<SessionKey, SealError> unwrap_with_held_secret(
      const ContentPublicKey& content_pub, ByteView key_file);
  void unpin_folder(const std::filesystem::path& folder, bool parked);
  void drop_unpinned_cache_entries();
  void replace_held_locked(std::vector<ContentSecret> secrets);
  const ContentSecret* held_secret_for(const ContentPublicKey& key) const;
  // Holds the secret unless it is held already (it is then left to wipe
  // itself); false when it was.
  bool hold_locked(ContentSecret& secret);
  void drop_held_locked();

  syncsafe::Sleeper& sleeper_;

  // Shared by the readers' cache look-ups (every sealed file read asks
  // for its folder's key, from many threads at once); held alone by every
  // change.
  mutable std::shared_mutex mutex_;
  std::vector<ContentSecret> held_;
  // The public key of each held secret, in the same order: found once, as
  // looking a folder's key up by it runs for every session of a listing.
  std::vector<ContentPublicKey> held_public_;
  std::uint64_t clears_ = 0;
  std::optional<std::filesystem::path> profile_dir_;
  std::optional<std::string> marker_name_;
  std::optional<ContentPublicKey> active_;
  std::map<std::filesystem::path, SessionKey> cache_;
  // Working pins (a recording, a finalization or an import runs in the
  // folder) and parked ones, each a count per folder.
  std::map<std::filesystem::path, std::size_t> pins_;
  std::map<std::filesystem::path, std::size_t> parked_pins_;

  // Serialises key creation per folder without holding mutex_ across the
  // write of key.json.
  std::mutex creation_mutex_;
  std::map<std::filesystem::path, std::unique_ptr<CreationSlot>> creation_;
};

// The process's sealing state.
SealingState& sealing_state();

// Counts of open session-file writers per path; the sealing migration
// refuses to seal a session while one is open. Its mutex is never held with
// the sealing state's.
class FolderRefs {
 public:
  // Adds one and returns the path the writer gives back to release.
  std::filesystem::path acquire(const std::filesystem::path& path);
  // Removes one; nothing for a path never acquired.
  void release(const std::filesystem::path& path);
  std::size_t count(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::size_t> counts_;
};

FolderRefs& folder_refs();
inline std::filesystem::path acquire_folder_ref(const std::filesystem::path& path) {
  return folder_refs().acquire(path);
}
inline void release_folder_ref(const std::filesystem::path& path) { folder_refs().release(path); }

}  // namespace tamsu::sealfile
