/*
 * Keeps the folded texts of sessions in memory between searches, together with the file stamps
 * that tell whether they still match the disk. A search takes a Generation from begin, looks
 * entries up with find and reads their texts through open. For a text it must make, it reserves
 * room, builds the entry and hands it to store_all, which gives the room back. The mutex guards
 * the map, the key and the clear count, while the byte counters are atomic so that reserve can do
 * without it.
 */
#include "search_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library::detail {
namespace {

// A sixteenth of the machine's memory, at most 512 MiB.
std::size_t default_limit() {
  constexpr std::size_t kMost = std::size_t{512} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 where it cannot tell; the limit is then 128 MiB.
  if (pages <= 0 || page_size <= 0) return kMost / 4;
  // With 4 GiB of memory this gives 256 MiB; from 8 GiB up the cap holds.
  return std::min(kMost,
                  static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 16);
}

// Each call makes a new shared object, so store_locked can tell one key from the next by comparing
// pointers.
std::shared_ptr<const sealfile::SecretBytes> fresh_key() {
  const sealfile::SecretKey32 drawn = sealfile::SecretKey32::random();
  return std::make_shared<const sealfile::SecretBytes>(
      sealfile::SecretBytes::copy_of(drawn.bytes()));
}

sealfile::SecretKey32 key_of(const sealfile::SecretBytes& bytes) {
  // The span's extent is fixed, so `bytes` must hold exactly kSize bytes, as those from fresh_key
  // do.
  return sealfile::SecretKey32(
      std::span<const std::uint8_t, sealfile::SecretKey32::kSize>(bytes.data(), bytes.size()));
}

// Binds a sealed entry to its folder: an entry moved to another key would
// not open.
sealfile::ByteView associated(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

}  // namespace

std::size_t SessionFileStamps::folded_size_estimate() const {
  std::size_t size = 0;
  for (std::size_t i = 0; i < kCount; ++i) {
    // A negative size counts as zero: cast to unsigned as it is, it would become a huge estimate.
    if (i != kKey && stamps[i].file)
      size += static_cast<std::size_t>(std::max<std::int64_t>(stamps[i].file->size, 0));
  }
  return size;
}

bool SessionFileStamps::settled(std::int64_t looked_at_ns) const {
  return std::all_of(stamps.begin(), stamps.end(), [&](const FileStamp& stamp) {
    return file_stamp_settled(stamp, looked_at_ns);
  });
}

FoldedViews folded_views(const char* at, const FoldedLengths& lengths) {
  FoldedViews views;
  // Lengths {5, 0, 3, 2} give views starting at 0, 5, 5 and 8. Nothing is copied, so the memory at
  // `at` must outlive the views.
  for (std::size_t i = 0; i < kFoldedFileSources; ++i) {
    views[i] = std::string_view(at, lengths[i]);
    at += lengths[i];
  }
  return views;
}

namespace {

// The two names from sessions/ are literals, so their views end in a NUL.
constexpr std::array<const char*, SessionFileStamps::kCount> kStampedNames = {
    sessions::kTranscriptMarkdownFile.data(),
    "summary.json",
    "summary.md",
    sessions::kNotesFile.data(),
    "notes.json",
    "key.json"};

static_assert(sessions::kTranscriptMarkdownFile.size() < 16 && sessions::kNotesFile.size() < 16);

}  // namespace

SessionDir::SessionDir(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix.size()) {
  std::memcpy(name_.data(), prefix.data(), prefix.size());
}

const char* SessionDir::name(SessionFileStamps::Index file) {
  // Every name and its NUL fit in the 16 bytes past the longest prefix.
  const char* own = kStampedNames[file];
  // Only the part after the prefix is rewritten: "tamsu-1/notes.md" becomes "tamsu-1/key.json" in
  // the same buffer, so a pointer from an earlier call then reads the new name.
  std::memcpy(name_.data() + prefix_, own, std::strlen(own) + 1);
  return name_.data();
}

void SessionFileStamps::take(SessionDir& dir, Index file) {
  set(file, dir.fd() >= 0 ? file_stamp_at(dir.fd(), dir.name(file)) : FileStamp{});
}

void SessionFileStamps::set(Index file, const FileStamp& stamp) {
  stamps[file] = stamp;
  // The bit says that the file was looked at, not that it exists: take sets it for an absent file
  // too.
  taken = static_cast<Taken>(taken | (Taken{1} << file));
}

void SessionFileStamps::keep_only(Taken files) {
  for (std::size_t i = 0; i < kCount; ++i) {
    // Equality compares the stamps as well as `taken`, so a stamp left behind would make two
    // otherwise equal sets differ.
    if (!((files >> i) & 1U)) stamps[i] = {};
  }
  taken = static_cast<Taken>(taken & files);
}

SessionFileStamps session_file_stamps(SessionDir& dir, SessionFileStamps::Taken files) {
  SessionFileStamps out;
  for (std::size_t i = 0; i < SessionFileStamps::kCount; ++i) {
    if ((files >> i) & 1U) out.take(dir, static_cast<SessionFileStamps::Index>(i));
  }
  return out;
}

FoldedTextCache::FoldedTextCache() : limit_(default_limit()), key_(fresh_key()) {}

FoldedTextCache& FoldedTextCache::instance() {
  static FoldedTextCache cache;
  return cache;
}

FoldedTextCache::Generation FoldedTextCache::begin(std::uint64_t clears,
                                                   std::int64_t looked_at_ns) {
  std::lock_guard lock(mutex_);
  if (clears != clears_) {
    drop_locked();
    clears_ = clears;
  }
  // Read after the possible drop, so a search that follows a clear of the keys starts empty.
  return {clears_, key_, entries_.empty(), looked_at_ns};
}

std::shared_ptr<const FoldedTextCache::Entry> FoldedTextCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The shared pointer keeps the entry alive for the caller even if another thread drops or
  // replaces it once the lock is released.
  return it != entries_.end() ? it->second : nullptr;
}

bool FoldedTextCache::reserve(std::size_t bytes) {
  // Adding before checking lets concurrent callers see each other's claims. With a limit of 40 and
  // nothing kept, two requests for 31 bytes cannot both pass: the later one counts 62 and takes
  // its claim back.
  const std::size_t held = reserved_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (bytes_.load(std::memory_order_relaxed) + held <= limit_.load(std::memory_order_relaxed))
    return true;
  reserved_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

std::shared_ptr<const FoldedTextCache::Entry> FoldedTextCache::sealed_entry(
    const Generation& generation, const std::string& key, const SessionFileStamps& stamps,
    sealfile::ByteView plain, const FoldedLengths& lengths) {
  auto entry = std::make_shared<Entry>();
  entry->stamps = stamps;
  entry->sealed = true;
  entry->lengths = lengths;
  // GCM must not use a nonce twice under one key, so each entry draws its own.
  entry->nonce = sealfile::random_nonce();
  entry->bytes =
      sealfile::aes_gcm_seal(key_of(*generation.key), entry->nonce, associated(key), plain);
  return entry;
}

void FoldedTextCache::store_all(const Generation& generation, std::vector<Pending>& made) {
  std::lock_guard lock(mutex_);
  for (Pending& one : made) {
    reserved_.fetch_sub(one.reserved, std::memory_order_relaxed);
    // Zeroed so that the same reservation cannot be subtracted twice.
    one.reserved = 0;
    if (one.entry) store_locked(generation, std::move(one.key), std::move(one.entry));
  }
}

void FoldedTextCache::store_locked(const Generation& generation, std::string key,
                                   std::shared_ptr<const Entry> entry) {
  // A lock of the vault since the search began, or a drop, keeps nothing.
  if (generation.key != key_ || generation.clears != clears_ ||
      sealfile::sealing_state().clear_count() != clears_)
    return;
  // A new slot holds a null pointer until it is filled below or erased, both before the lock is
  // released.
  auto [it, added] = entries_.try_emplace(std::move(key));
  const std::size_t replaced = added ? 0 : it->second->held();
  const std::size_t bytes = bytes_.load(std::memory_order_relaxed);
  // The entry being replaced does not count: with 31 bytes kept and a limit of 40, replacing them
  // with 33 fits, while another 31 under a new key would make 62 and is refused. A refused
  // replacement leaves the old entry in place.
  if (bytes - replaced + entry->held() > limit_.load(std::memory_order_relaxed)) {
    if (added) entries_.erase(it);
    return;
  }
  // The count is updated before the move, which leaves `entry` null.
  bytes_.store(bytes - replaced + entry->held(), std::memory_order_relaxed);
  it->second = std::move(entry);
}

// Takes no lock, as it uses only the caller's entry and key. The views last as long as the entry
// (plain) or the unchanged `buffer` (sealed).
bool FoldedTextCache::open(const Generation& generation, const std::string& key, const Entry& entry,
                           sealfile::SecretBytes& buffer, FoldedViews& out) {
  const char* at = nullptr;
  if (entry.sealed) {
    if (!sealfile::aes_gcm_open_into(key_of(*generation.key), entry.nonce, associated(key),
                                     entry.bytes, buffer))
      return false;
    at = reinterpret_cast<const char*>(buffer.data());
  } else {
    at = entry.text.data();
  }
  out = folded_views(at, entry.lengths);
  return true;
}

void FoldedTextCache::keep_only(const std::unordered_set<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& slot) {
    if (keys.contains(slot.first)) return false;
    bytes_.fetch_sub(slot.second->held(), std::memory_order_relaxed);
    return true;
  });
}

void FoldedTextCache::drop() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

// The caller holds the mutex, which is not recursive; begin and set_limit therefore call this and
// not drop.
void FoldedTextCache::drop_locked() {
  // Sealed entries are ciphertext under the key that goes with them; a
  // plain entry's text lies on disk in the clear.
  entries_.clear();
  // `reserved_` stays as it is: searches under way still give their room back through store_all.
  bytes_ = 0;
  // With the new key, store_locked turns away entries from searches begun before the drop, even
  // when the clear count has not changed.
  key_ = fresh_key();
}

void FoldedTextCache::set_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  limit_.store(bytes, std::memory_order_relaxed);
  // A limit below what is held empties the whole cache instead of choosing entries to remove.
  if (bytes_.load(std::memory_order_relaxed) > bytes) drop_locked();
}

std::size_t FoldedTextCache::bytes_held() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t FoldedTextCache::entries() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::uint8_t> FoldedTextCache::stored_bytes(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A folder without an entry and an entry with empty text both give an empty result.
  if (it == entries_.end()) return {};
  const Entry& entry = *it->second;
  if (entry.sealed) return entry.bytes;
  return {entry.text.begin(), entry.text.end()};
}

}  // namespace tamsu::library::detail
