/*
 * Holds the unlocked content secrets of a profile and uses them to find, make and cache the key of
 * each session folder. A read goes from the cache to the folder's key file and unwraps it with a
 * held secret; a first write makes the key file, sealed to the active content key. One mutex
 * guards the secrets, cache, pins and active key, and it is let go while files are read or
 * written, so state is checked again afterwards. Making a key is serialised per folder by a second
 * kind of lock, taken before that mutex. Pins decide which cached keys outlast a clear or a
 * replacement.
 */
#include "tamsu/sealfile/session_keys.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "key_crypto.hpp"
#include "key_unwrap.hpp"
#include "tamsu/common/staging_name.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::sealfile {
namespace {

namespace fs = std::filesystem;

// Folder paths compare component by component: a trailing or doubled
// separator, or a "." component, makes no difference.
fs::path folder_key(const fs::path& folder) {
  // For example "/p//sessions/./a/" becomes "/p/sessions/a". This works on the text alone: ".."
  // stays and links are not followed, so two routes to one folder through a link count as two
  // folders. The cache, the pins and the creation locks are all looked up by this form.
  fs::path out;
  for (const fs::path& part : folder) {
    if (part.empty() || part == ".") {
      continue;
    }
    out /= part;
  }
  return out;
}

bool same_public_key(const ContentPublicKey& a, const ContentPublicKey& b) {
  return detail::equal_ct(a.bytes, b.bytes);
}

// Any error, such as a missing file or a folder that may not be searched, reads as "no key file"
// and does not throw.
bool is_regular_key_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Strips white space at both ends, because the text is compared exactly with a key id: "abc\n" has
// to match "abc". A marker that cannot be read counts as no marker.
std::optional<std::string> read_marker(const fs::path& path, syncsafe::Sleeper& sleeper) {
  auto text = syncsafe::read_to_string_retrying(path, sleeper);
  if (!text) {
    return std::nullopt;
  }
  std::string_view view = *text;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!view.empty() && space(view.front())) {
    view.remove_prefix(1);
  }
  while (!view.empty() && space(view.back())) {
    view.remove_suffix(1);
  }
  return std::string(view);
}

// The content key every session key file of the profile names, when they
// all agree; none as soon as one is unreadable or names another key.
std::optional<ContentPublicKey> common_session_content_key(const fs::path& sessions_dir,
                                                           syncsafe::Sleeper& sleeper) {
  std::error_code ec;
  fs::directory_iterator listing(sessions_dir, ec);
  if (ec) {
    return std::nullopt;
  }
  std::optional<ContentPublicKey> found;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) {
      break;
    }
    // An entry without a key file, such as a plain session or a stray file, has no say and is
    // passed over.
    fs::path key_path = listing->path() / KEY_FILE_NAME;
    if (!is_regular_key_file(key_path)) {
      continue;
    }
    auto bytes = syncsafe::read_retrying(key_path, sleeper);
    if (!bytes) {
      return std::nullopt;
    }
    auto key = decode_key_file(*bytes);
    if (!key) {
      return std::nullopt;
    }
    // Agreement has to be complete: sessions naming A, A and B give no key, not A.
    if (found && *found != *key) {
      return std::nullopt;
    }
    found = *key;
  }
  return found;
}

// A copy of what the choice of the active key needs, taken under the mutex so that the slow file
// reads can run without it.
struct ActiveKeyInput {
  fs::path profile_dir;
  std::optional<std::string> marker_name;
  std::vector<ContentPublicKey> held;
};

bool is_held(const std::vector<ContentPublicKey>& held, const ContentPublicKey& key) {
  return std::any_of(held.begin(), held.end(),
                     [&](const ContentPublicKey& h) { return same_public_key(h, key); });
}

// The held public key that stands for a listed entry: its own public key
// when it is held, or for an entry whose "pub" file did not read, the held
// key with its id.
std::optional<ContentPublicKey> held_key_of_entry(const ContentKeyEntry& entry,
                                                  const std::vector<ContentPublicKey>& held) {
  // An entry that did read is judged by its public key alone; when that key is not held, its id is
  // not tried.
  if (entry.public_key) {
    if (is_held(held, *entry.public_key)) {
      return entry.public_key;
    }
    return std::nullopt;
  }
  if (!entry.key_id) {
    return std::nullopt;
  }
  for (const ContentPublicKey& key : held) {
    if (content_key_id(key) == *entry.key_id) {
      return key;
    }
  }
  return std::nullopt;
}

// Picks the active key among the listed keys that are also held. Keys not archived win over
// archived ones, the marker picks within the winning group, and without a match the first in
// listing order is taken. With B and C current, A archived and a marker naming A, the result is B,
// since A is not among the candidates.
std::optional<ContentPublicKey> load_active_content_key(const ActiveKeyInput& input,
                                                        syncsafe::Sleeper& sleeper) {
  auto listing = list_content_public_keys(input.profile_dir);
  if (!listing) {
    // Not knowing which keys the profile lists is not the same as it
    // listing none: no key is taken from the sessions on a guess.
    return std::nullopt;
  }
  const std::vector<ContentKeyEntry>& listed = *listing;
  if (listed.empty()) {
    std::optional<ContentPublicKey> common =
        common_session_content_key(input.profile_dir / "sessions", sleeper);
    // The sessions may name a key that nobody unlocked, so it is taken only when its secret is
    // held.
    if (common && is_held(input.held, *common)) {
      return common;
    }
    return std::nullopt;
  }
  std::vector<ContentPublicKey> current;
  std::vector<ContentPublicKey> archived;
  for (const ContentKeyEntry& entry : listed) {
    std::optional<ContentPublicKey> key = held_key_of_entry(entry, input.held);
    if (!key) {
      continue;
    }
    if (content_key_is_archived(entry)) {
      archived.push_back(*key);
    } else {
      current.push_back(*key);
    }
  }
  // Archived keys count only when no current one is held, so an old key is not used for new
  // sessions while a current one is there.
  const std::vector<ContentPublicKey>& candidates = current.empty() ? archived : current;
  if (candidates.empty()) {
    return std::nullopt;
  }
  if (input.marker_name) {
    std::optional<std::string> marker =
        read_marker(input.profile_dir / *input.marker_name, sleeper);
    if (marker) {
      for (const ContentPublicKey& key : candidates) {
        if (content_key_id(key) == *marker) {
          return key;
        }
      }
    }
  }
  return candidates.front();
}

}  // namespace

// The name is the last part of the path, and the key derived for a folder depends on it, so a
// change to this mapping would make derived keys stop matching. The root, an empty path and one
// ending in ".." have no usable name and give an error.
std::expected<std::string, SealError> session_id_of_folder(const fs::path& folder) {
  fs::path normal = folder_key(folder);
  fs::path name = normal.filename();
  if (name.empty() || name == ".." || name == "/" || !normal.has_relative_path()) {
    return std::unexpected(SealError::format("session folder has no name"));
  }
  std::string id = common::utf8_lossy(name.string());
  std::string_view view = id;
  if (common::is_import_staging_name(view)) {
    // An import's staging name loses its first character and the suffix, leaving the id between
    // them. A key derived while the import is staged therefore still fits once the folder carries
    // the bare id.
    return std::string(view.substr(1, view.size() - 1 - common::kImportStagingSuffix.size()));
  }
  return id;
}

// The source is left without a state, so its destructor gives nothing back and each pin is counted
// down once.
PinToken::PinToken(PinToken&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      folder_(std::move(other.folder_)),
      parked_(other.parked_) {}

PinToken& PinToken::operator=(PinToken&& other) noexcept {
  if (this != &other) {
    // The pin held so far is given back before the new one is taken over. The check against
    // self-assignment keeps a token from releasing the pin it is about to keep.
    if (state_ != nullptr) {
      state_->unpin_folder(folder_, parked_);
    }
    state_ = std::exchange(other.state_, nullptr);
    folder_ = std::move(other.folder_);
    parked_ = other.parked_;
  }
  return *this;
}

// Giving the pin back takes the state's mutex, so a token must not go while its own thread holds
// that mutex, and the state must outlive its tokens.
PinToken::~PinToken() {
  if (state_ != nullptr) {
    state_->unpin_folder(folder_, parked_);
  }
}

// One folder's lock with a count of the threads that hold it or wait for it. The count is guarded
// by creation_mutex_, not by the slot's own mutex.
struct SealingState::CreationSlot {
  std::mutex mutex;
  std::size_t users = 0;
};

// Holds one folder's creation lock; the slot goes once nobody waits for it.
class SealingState::CreationLock {
 public:
  CreationLock(SealingState& state, const fs::path& key) : state_(state), key_(key) {
    {
      std::lock_guard lock(state_.creation_mutex_);
      auto& slot = state_.creation_[key_];
      if (!slot) {
        slot = std::make_unique<CreationSlot>();
      }
      // Counted before waiting, so the slot cannot be erased under a thread that is still queued
      // for it.
      ++slot->users;
      slot_ = slot.get();
    }
    // Locked only after creation_mutex_ is let go; otherwise one thread waiting for a busy folder
    // would hold up those of every other folder.
    slot_->mutex.lock();
  }
  ~CreationLock() {
    // Unlocked while this thread is still counted, so the slot is sure to exist. With two users
    // the first to leave lowers the count to 1 and the slot stays; the second brings it to 0 and
    // erases it.
    slot_->mutex.unlock();
    std::lock_guard lock(state_.creation_mutex_);
    if (--slot_->users == 0) {
      state_.creation_.erase(key_);
    }
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  SealingState& state_;
  fs::path key_;
  CreationSlot* slot_ = nullptr;
};

SealingState::SealingState(syncsafe::Sleeper& sleeper) : sleeper_(sleeper) {}

SealingState::~SealingState() = default;

// Changes only where keys are looked for. Held secrets, cached session keys and an active key
// already chosen stay, so the new marker has an effect only when the active key is next loaded.
void SealingState::set_sealing_profile(fs::path profile_dir,
                                       std::optional<std::string> marker_name) {
  std::lock_guard lock(mutex_);
  profile_dir_ = std::move(profile_dir);
  marker_name_ = std::move(marker_name);
}

// The caller must hold mutex_ and must not keep the pointer beyond it: adding or dropping a secret
// can move or destroy what it points to. Relies on held_ and held_public_ having matching indexes.
const ContentSecret* SealingState::held_secret_for(const ContentPublicKey& key) const {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (same_public_key(held_public_[i], key)) {
      return &held_[i];
    }
  }
  return nullptr;
}

// Called with mutex_ held. The public key is worked out before the secret is moved away. A secret
// already held gives false and is left with the caller, not moved.
bool SealingState::hold_locked(ContentSecret& secret) {
  ContentPublicKey public_key = public_key_of(secret);
  if (held_secret_for(public_key) != nullptr) {
    return false;
  }
  held_.push_back(std::move(secret));
  held_public_.push_back(public_key);
  return true;
}

// Both lists go together, since a secret is found by the index of its public key.
void SealingState::drop_held_locked() {
  held_.clear();
  held_public_.clear();
}

bool SealingState::hold_content_key(ContentSecret secret) {
  std::lock_guard lock(mutex_);
  return hold_locked(secret);
}

// Read this before slow unlocking work and hand it to one of the "unless cleared" methods, which
// then notice a clear that came in between.
std::uint64_t SealingState::clear_count() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

// The result says whether the count still matched, not whether the key was new: a key already held
// returns true with *added false. If 3 was seen and a clear has since made it 4, nothing is held
// and the result is false.
bool SealingState::hold_content_key_unless_cleared(ContentSecret secret, std::uint64_t clears_seen,
                                                   bool* added) {
  std::lock_guard lock(mutex_);
  if (added != nullptr) *added = false;
  // The secret is wiped as it goes when it is not held.
  if (clears_ != clears_seen) return false;
  const bool held = hold_locked(secret);
  if (added != nullptr) *added = held;
  return true;
}

// Called with mutex_ held. Parked pins protect an entry here, unlike in a clear, where only
// working pins and the folders named by the caller do.
void SealingState::drop_unpinned_cache_entries() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (pins_.contains(it->first) || parked_pins_.contains(it->first)) {
      ++it;
    } else {
      it = cache_.erase(it);
    }
  }
}

void SealingState::set_held_content_keys(std::vector<ContentSecret> secrets) {
  std::lock_guard lock(mutex_);
  replace_held_locked(std::move(secrets));
}

// Called with mutex_ held. A secret given twice is held once. Unpinned session keys are dropped
// because the secret that opened them may no longer be held; those still wanted are unwrapped
// again from their key files.
void SealingState::replace_held_locked(std::vector<ContentSecret> secrets) {
  drop_held_locked();
  for (ContentSecret& secret : secrets) {
    hold_locked(secret);
  }
  drop_unpinned_cache_entries();
}

bool SealingState::set_held_content_keys_unless_cleared(std::vector<ContentSecret> secrets,
                                                        std::uint64_t clears_seen) {
  std::lock_guard lock(mutex_);
  // The check and the replacement share one lock, so a clear cannot slip in between and have its
  // effect undone.
  if (clears_ != clears_seen) return false;
  replace_held_locked(std::move(secrets));
  return true;
}

void SealingState::clear_sealing_keys() { clear_sealing_keys({}); }

// With folder A pinned for work, B parked, C named in keep_folders and D merely cached, the keys
// of A and C stay and those of B and D go. The active public key is not reset, so a new folder can
// still be given a key while no secret is held.
void SealingState::clear_sealing_keys(std::span<const std::filesystem::path> keep_folders) {
  std::vector<std::filesystem::path> keep;
  keep.reserve(keep_folders.size());
  for (const std::filesystem::path& folder : keep_folders) keep.push_back(folder_key(folder));
  std::lock_guard lock(mutex_);
  // Raised under the same lock that drops the secrets, so an unlock that began earlier is turned
  // away as soon as they are gone.
  ++clears_;
  drop_held_locked();
  // A folder with a working pin has a finalization or an import running
  // in it: its key goes with the work's last pin instead, so the work still
  // reads and writes the session it was started on. A parked pin keeps no
  // key across a lock: nothing runs in that folder yet.
  std::erase_if(cache_, [&](const auto& entry) {
    return !pins_.contains(entry.first) &&
           std::find(keep.begin(), keep.end(), folder_key(entry.first)) == keep.end();
  });
}

bool SealingState::has_content_keys() const {
  std::lock_guard lock(mutex_);
  return !held_.empty();
}

std::vector<ContentPublicKey> SealingState::held_content_keys() const {
  std::lock_guard lock(mutex_);
  return held_public_;
}

// Without a profile, or with an empty listing, the answer is true because there is nothing to
// miss. The ids are copied first so that the listing is read without the mutex.
std::expected<bool, SealError> SealingState::holds_every_listed_content_key() const {
  fs::path profile;
  std::vector<std::string> held_ids;
  {
    std::lock_guard lock(mutex_);
    if (!profile_dir_) {
      return true;
    }
    profile = *profile_dir_;
    for (const ContentPublicKey& key : held_public_) {
      held_ids.push_back(content_key_id(key));
    }
  }
  auto listed = list_content_public_keys(profile);
  if (!listed) {
    return std::unexpected(SealError::io(std::move(listed.error())));
  }
  for (const ContentKeyEntry& entry : *listed) {
    std::optional<std::string> id = entry.key_id;
    if (!id && entry.public_key) {
      id = content_key_id(*entry.public_key);
    }
    // An entry with neither an id nor a readable public key cannot be matched to a held key, so it
    // counts as not held.
    if (!id || std::find(held_ids.begin(), held_ids.end(), *id) == held_ids.end()) {
      return false;
    }
  }
  return true;
}

// Must be called without mutex_, which it takes itself. The first key found is remembered; finding
// none is not, so a later call looks again once a secret or a listing has turned up.
std::optional<ContentPublicKey> SealingState::active_content_key() {
  ActiveKeyInput input;
  {
    std::lock_guard lock(mutex_);
    if (active_) {
      return active_;
    }
    if (!profile_dir_) {
      return std::nullopt;
    }
    input.profile_dir = *profile_dir_;
    input.marker_name = marker_name_;
    input.held = held_public_;
  }
  std::optional<ContentPublicKey> loaded = load_active_content_key(input, sleeper_);
  if (!loaded) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  // Another thread may have loaded or set a key while the files were read; that one stands, and
  // both callers return it.
  if (!active_) {
    active_ = loaded;
  }
  return active_;
}

// The key's secret need not be held. ensure_session_key then seals a random session key to it.
void SealingState::set_active_content_key(const ContentPublicKey& key) {
  std::lock_guard lock(mutex_);
  active_ = key;
}

void SealingState::clear_active_content_key() {
  std::lock_guard lock(mutex_);
  active_.reset();
}

std::expected<SessionKey, SealError> SealingState::unwrap_key_file_with_active_key(
    ByteView key_file) {
  // Fetched before the lock below, because loading the key takes the same mutex.
  std::optional<ContentPublicKey> active = active_content_key();
  if (!active) {
    return std::unexpected(SealError::no_content_key());
  }
  std::lock_guard lock(mutex_);
  // Holding no secret at all is reported as locked, holding only others as another content key, so
  // a caller can tell whether unlocking may help.
  if (held_.empty()) {
    return std::unexpected(SealError::locked());
  }
  const ContentSecret* secret = held_secret_for(*active);
  if (secret == nullptr) {
    return std::unexpected(SealError::other_content_key());
  }
  return read_key_file(*secret, key_file);
}

// Sealing needs only the public half, so this works while no secret is held, provided an active
// key was chosen before.
std::expected<std::vector<std::uint8_t>, SealError> SealingState::seal_to_active_content_key(
    ByteView context, ByteView payload) {
  std::optional<ContentPublicKey> active = active_content_key();
  if (!active) {
    return std::unexpected(SealError::no_content_key());
  }
  return seal_to_public_key(*active, context, payload);
}

std::expected<SecretBytes, SealError> SealingState::open_with_held_content_keys(
    ByteView context, ByteView envelope) const {
  std::shared_lock lock(mutex_);
  if (held_.empty()) {
    return std::unexpected(SealError::locked());
  }
  for (const ContentSecret& secret : held_) {
    auto opened = open_sealed_envelope(secret, context, envelope);
    // Only "meant for another key" moves on to the next secret. With A and B held and an envelope
    // for B, A reports that and B opens it; any other error comes from the right key and is
    // returned at once, not hidden behind a later mismatch.
    if (opened || opened.error().kind() != SealErrorKind::OtherContentKey) {
      return opened;
    }
  }
  return std::unexpected(SealError::other_content_key());
}

std::expected<void, SealError> SealingState::open_in_place_with_held_content_keys(
    ByteView context, ByteView header, SecretBytes& body) const {
  std::shared_lock lock(mutex_);
  if (held_.empty()) {
    return std::unexpected(SealError::locked());
  }
  for (const ContentSecret& secret : held_) {
    // Only the recipient's key decrypts: another is told before a byte of
    // the body is touched.
    auto opened = open_sealed_envelope_in_place(secret, context, header, body);
    if (opened || opened.error().kind() != SealErrorKind::OtherContentKey) {
      return opened;
    }
  }
  return std::unexpected(SealError::other_content_key());
}

std::expected<SessionKey, SealError> SealingState::unwrap_with_held_secret(
    const ContentPublicKey& content_pub, ByteView key_file) {
  std::optional<ContentSecret> secret;
  {
    std::shared_lock lock(mutex_);
    if (held_.empty()) {
      return std::unexpected(SealError::locked());
    }
    const ContentSecret* held = held_secret_for(content_pub);
    if (held == nullptr) {
      return std::unexpected(SealError::other_content_key());
    }
    // A copy, so a clear that comes during the unwrapping cannot take the secret away in mid-use.
    // The result may then be newer than the clear, so a caller that caches it must first check
    // that the secret is still held.
    secret = held->clone();
  }
  // Unwrapped outside the lock, so readers of many folders at once (the
  // library's listing) do their key agreement side by side. The held
  // secret was found by its public key, which is the key file's.
  return detail::read_key_file_with_known_public_key(*secret, content_pub, key_file);
}

// Takes the recipient from the key file itself, so any held secret will do, not just the active
// one. Nothing is cached, since no folder is known here.
std::expected<SessionKey, SealError> SealingState::unwrap_key_file_with_held_keys(
    ByteView key_file) {
  auto content_pub = decode_key_file(key_file);
  if (!content_pub) {
    return std::unexpected(content_pub.error());
  }
  return unwrap_with_held_secret(*content_pub, key_file);
}

// Looks in the cache first, so a cached key is returned even when the key file is gone or, for a
// pinned folder, after the secrets were cleared. On a miss the key file is read and unwrapped with
// no lock held.
std::expected<SessionKey, SealError> SealingState::session_key_for_folder(const fs::path& folder) {
  const fs::path key = folder_key(folder);
  {
    std::shared_lock lock(mutex_);
    auto hit = cache_.find(key);
    if (hit != cache_.end()) {
      return hit->second.clone();
    }
  }
  auto bytes = syncsafe::read_retrying(folder / KEY_FILE_NAME, sleeper_);
  if (!bytes) {
    // A missing key file gets a message that names the folder; other read errors are passed on as
    // they are.
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) {
      return std::unexpected(
          SealError::format("no " + std::string(KEY_FILE_NAME) + " in " + folder.string()));
    }
    return std::unexpected(SealError::io(bytes.error()));
  }
  auto content_pub = decode_key_file(*bytes);
  if (!content_pub) {
    return std::unexpected(content_pub.error());
  }
  {
    std::shared_lock lock(mutex_);
    // A second look, because another thread may have cached the key while this one was reading the
    // file; a hit saves the unwrapping.
    auto hit = cache_.find(key);
    if (hit != cache_.end()) {
      return hit->second.clone();
    }
  }
  auto session_key = unwrap_with_held_secret(*content_pub, *bytes);
  if (!session_key) {
    return session_key;
  }
  std::lock_guard lock(mutex_);
  // Cached only while the secret is still held: a lock that came meanwhile
  // has dropped every key, and must not find this one left behind.
  if (held_secret_for(*content_pub) != nullptr) {
    cache_.insert_or_assign(key, session_key->clone());
  }
  return session_key;
}

// Gives the folder's key and makes the key file when there is none. Of two writers starting in a
// new folder, the second waits on the creation lock, then finds the file written by the first and
// returns the same key.
std::expected<SessionKey, SealError> SealingState::ensure_session_key(const fs::path& folder) {
  const fs::path key = folder_key(folder);
  const fs::path key_path = folder / KEY_FILE_NAME;
  if (!is_regular_key_file(key_path)) {
    // Called for its effect: it loads active_, which is checked further down under mutex_, where
    // it could not be loaded.
    active_content_key();
  }
  CreationLock creation(*this, key);
  std::optional<SessionKey> cached;
  {
    std::shared_lock lock(mutex_);
    auto hit = cache_.find(key);
    if (hit != cache_.end()) {
      cached = hit->second.clone();
    }
  }
  if (is_regular_key_file(key_path)) {
    if (cached) {
      return std::move(*cached);
    }
    return session_key_for_folder(folder);
  }

  ContentPublicKey active;
  SessionKey chosen;
  {
    std::lock_guard lock(mutex_);
    if (!active_) {
      return std::unexpected(SealError::no_content_key());
    }
    active = *active_;
    const ContentSecret* secret = held_secret_for(active);
    // The key file has vanished but its key is still cached. Writing that same key again keeps the
    // files already sealed with it readable; a new one would cut them off.
    if (cached) {
      chosen = cached->clone();
    } else if (secret != nullptr) {
      auto id = session_id_of_folder(folder);
      if (!id) {
        return std::unexpected(id.error());
      }
      // Derived from the secret and the folder's id, so resolve_session_key can work it out again
      // if the key file is lost.
      chosen = derive_session_kek(*secret, *id);
    } else {
      // With only the public key at hand nothing can be derived. Such a key cannot be worked out
      // again from the folder's name, only unwrapped from the key file or a copy of it.
      chosen = random_key();
    }
  }

  auto text = write_key_file(active, chosen);
  if (!text) {
    return std::unexpected(text.error());
  }
  // The folder is never made here: a key written into a session deleted
  // meanwhile would bring the folder back with nothing to show for it.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    return std::unexpected(SealError::io(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::NotFound, "no session folder: " + folder.string(), folder)));
  }
  // Written before the key is cached or returned, so no caller seals data under a new key that is
  // not yet on disk.
  if (auto written = syncsafe::write_atomic_synced(key_path, syncsafe::as_bytes(*text), sleeper_);
      !written) {
    return std::unexpected(SealError::io(written.error()));
  }

  std::lock_guard lock(mutex_);
  // First writer wins; with creation serialised per folder the entry can
  // only be this same key, read back from the file just written.
  auto [entry, inserted] = cache_.try_emplace(key, chosen.clone());
  return entry->second.clone();
}

// Collects further keys to try on a stream that the folder's own key does not open. That key is
// not put in the list here, only passed along as primary with each candidate. A folder without a
// usable name gives an empty list.
CandidateKeys SealingState::resolve_session_key(const fs::path& folder) {
  CandidateKeys list;
  std::optional<SessionKey> primary;
  if (auto first = session_key_for_folder(folder)) {
    primary = std::move(*first);
  }
  auto id = session_id_of_folder(folder);
  if (!id) {
    return list;
  }
  std::vector<std::vector<std::uint8_t>> copies;
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  // When the folder cannot be listed there are no copies, but the derived keys below are still
  // offered.
  if (!ec) {
    while (auto copy = read_key_json_conflict_copy(listing, folder)) {
      copies.push_back(std::move(*copy));
    }
  }
  std::lock_guard lock(mutex_);
  // Derived keys come first, one for each secret, then every copy is tried with every secret: two
  // secrets and three copies give two derived keys and up to six unwrapped ones. Copies that do
  // not open are passed over.
  for (const ContentSecret& secret : held_) {
    push_candidate_key(list, primary, derive_session_kek(secret, *id));
  }
  for (const auto& copy : copies) {
    for (const ContentSecret& secret : held_) {
      if (auto unwrapped = read_key_file(secret, copy)) {
        push_candidate_key(list, primary, std::move(*unwrapped));
      }
    }
  }
  return list;
}

// Neither loads nor checks a key; it only counts, so that an entry cached now or later is kept.
// Two pins on one folder need two releases.
PinToken SealingState::pin_session_key(const fs::path& folder) {
  fs::path key = folder_key(folder);
  std::lock_guard lock(mutex_);
  ++pins_[key];
  return PinToken(this, key);
}

void SealingState::unpin_session_key(PinToken token) {
  // A token of another state, or one already given back, is not counted down here; its own
  // destructor settles what it still owes.
  if (token.state_ != this) {
    return;
  }
  // Cleared first, or the token's destructor would count the same pin down a second time.
  token.state_ = nullptr;
  unpin_folder(token.folder_, token.parked_);
}

// Turns a working pin into a parked one under a single lock, so the folder does not look unpinned
// in between. Other working pins on the folder are untouched: with two, one stays and the key
// still outlasts a clear.
void SealingState::park_session_key(PinToken& token) {
  if (token.state_ != this || token.parked_) return;
  std::lock_guard lock(mutex_);
  auto pin = pins_.find(token.folder_);
  if (pin == pins_.end()) return;
  if (--pin->second == 0) pins_.erase(pin);
  ++parked_pins_[token.folder_];
  // Remembered in the token, because the release has to count down in the map that now holds the
  // pin.
  token.parked_ = true;
}

void SealingState::unpin_folder(const fs::path& folder, bool parked) {
  fs::path key = folder_key(folder);
  std::lock_guard lock(mutex_);
  std::map<fs::path, std::size_t>& counts = parked ? parked_pins_ : pins_;
  auto pin = counts.find(key);
  if (pin == counts.end()) {
    return;
  }
  if (--pin->second > 0) {
    return;
  }
  counts.erase(pin);
  // With no secrets held, the key was there only for the pins and goes with the last one of either
  // kind. While secrets are held it stays cached, since it could be unwrapped again anyway.
  if (held_.empty() && !pins_.contains(key) && !parked_pins_.contains(key)) {
    cache_.erase(key);
  }
}

// Pins and the key file are left alone, and copies already handed out keep working; the next
// request reads the key file again.
void SealingState::forget_session_key(const fs::path& folder) {
  fs::path key = folder_key(folder);
  std::lock_guard lock(mutex_);
  cache_.erase(key);
}

// True for either kind of pin, whether or not a key is cached.
bool SealingState::sealing_state_has_folder(const fs::path& folder) const {
  fs::path key = folder_key(folder);
  std::lock_guard lock(mutex_);
  return pins_.contains(key) || parked_pins_.contains(key);
}

bool SealingState::has_cached_session_key(const fs::path& folder) const {
  fs::path key = folder_key(folder);
  std::lock_guard lock(mutex_);
  return cache_.contains(key);
}

SealingState& sealing_state() {
  // Process-wide: the profile is unlocked once for the process, and every
  // reader and writer of sealed files uses the keys it holds.
  static SealingState state;
  return state;
}

// Counts under the normalised path but returns the path as it was given. A release may spell the
// folder differently and still meet the same count.
fs::path FolderRefs::acquire(const fs::path& path) {
  std::lock_guard lock(mutex_);
  ++counts_[folder_key(path)];
  return path;
}

void FolderRefs::release(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(folder_key(path));
  // A release without a matching acquire is ignored, so the count cannot drop below zero.
  if (it == counts_.end()) {
    return;
  }
  if (--it->second == 0) {
    counts_.erase(it);
  }
}

// The number holds only for the moment of the call; another thread can acquire or release as soon
// as the lock is let go.
std::size_t FolderRefs::count(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(folder_key(path));
  return it == counts_.end() ? 0 : it->second;
}

FolderRefs& folder_refs() {
  // Process-wide: the sealing migration must see every holder of a folder.
  static FolderRefs refs;
  return refs;
}

}  // namespace tamsu::sealfile
