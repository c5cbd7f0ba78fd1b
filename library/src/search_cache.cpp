#include "search_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "tamsu/sealfile/session_keys.hpp"
#include "tamsu/sessions/store.hpp"

namespace tamsu::library::detail {
namespace {

namespace fs = std::filesystem;

// A sixteenth of the machine's memory, at most 512 MiB.
std::size_t default_limit() {
  constexpr std::size_t kMost = std::size_t{512} << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return kMost / 4;
  return std::min(kMost,
                  static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 16);
}

std::shared_ptr<const sealfile::SecretBytes> fresh_key() {
  const sealfile::SecretKey32 drawn = sealfile::SecretKey32::random();
  return std::make_shared<const sealfile::SecretBytes>(
      sealfile::SecretBytes::copy_of(drawn.bytes()));
}

sealfile::SecretKey32 key_of(const sealfile::SecretBytes& bytes) {
  return sealfile::SecretKey32(
      std::span<const std::uint8_t, sealfile::SecretKey32::kSize>(bytes.data(), bytes.size()));
}

// Binds a sealed entry to its folder: an entry moved to another key would
// not open.
sealfile::ByteView associated(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

}  // namespace

bool SessionFileStamps::sealed() const { return present(kKey); }

SessionFileStamps session_file_stamps(int dir) {
  SessionFileStamps out;
  if (dir < 0) return out;
  const std::string transcript(sessions::kTranscriptMarkdownFile);
  const std::string notes(sessions::kNotesFile);
  const char* const names[SessionFileStamps::kCount] = {
      transcript.c_str(), "summary.json", "summary.md", notes.c_str(), "notes.json", "key.json"};
  for (std::size_t i = 0; i < SessionFileStamps::kCount; ++i)
    out.stamps[i] = file_stamp_at(dir, names[i]);
  return out;
}

SessionFileStamps session_file_stamps(const fs::path& folder) {
  // The folder's path walked once, not once a file.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  SessionFileStamps out = session_file_stamps(dir);
  if (dir >= 0) ::close(dir);
  return out;
}

FoldedTextCache::FoldedTextCache() : limit_(default_limit()), key_(fresh_key()) {}

FoldedTextCache& FoldedTextCache::instance() {
  static FoldedTextCache cache;
  return cache;
}

FoldedTextCache::Generation FoldedTextCache::begin(std::uint64_t clears) {
  std::lock_guard lock(mutex_);
  if (clears != clears_) {
    drop_locked();
    clears_ = clears;
  }
  return {clears_, key_};
}

std::shared_ptr<const FoldedTextCache::Entry> FoldedTextCache::find(
    const std::string& key, const SessionFileStamps& stamps) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !(it->second->stamps == stamps)) return nullptr;
  return it->second;
}

void FoldedTextCache::store(const Generation& generation, std::string key,
                            const SessionFileStamps& stamps, const FoldedTexts& texts) {
  auto entry = std::make_shared<Entry>();
  entry->stamps = stamps;
  entry->sealed = stamps.sealed();
  std::size_t size = 0;
  for (std::size_t i = 0; i < kFoldedFileSources; ++i) {
    entry->lengths[i] = texts[i].size();
    size += texts[i].size();
  }
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    const std::size_t replaced = it != entries_.end() ? it->second->bytes.size() : 0;
    if (bytes_ - replaced + size > limit_) return;
  }
  if (entry->sealed) {
    // One locked buffer a thread: each new one locks pages under the
    // process's memory-map lock.
    thread_local sealfile::SecretBytes joined;
    joined.resize(0);
    joined.reserve(size);
    for (const std::string& text : texts) {
      joined.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    entry->nonce = sealfile::random_nonce();
    entry->bytes = sealfile::aes_gcm_seal(key_of(*generation.key), entry->nonce, associated(key),
                                          joined.span());
    joined.resize(0);
  } else {
    // As bytes: chars inserted into bytes go one by one, not as one copy.
    entry->bytes.reserve(size);
    for (const std::string& text : texts) {
      const auto* at = reinterpret_cast<const std::uint8_t*>(text.data());
      entry->bytes.insert(entry->bytes.end(), at, at + text.size());
    }
  }
  std::lock_guard lock(mutex_);
  // A lock of the vault since the search began, or a drop, keeps nothing.
  if (generation.key != key_ || generation.clears != clears_ ||
      sealfile::sealing_state().clear_count() != clears_)
    return;
  auto [it, added] = entries_.try_emplace(std::move(key));
  const std::size_t replaced = added ? 0 : it->second->bytes.size();
  if (bytes_ - replaced + entry->bytes.size() > limit_) {
    if (added) entries_.erase(it);
    return;
  }
  bytes_ = bytes_ - replaced + entry->bytes.size();
  it->second = std::move(entry);
}

bool FoldedTextCache::open(const Generation& generation, const std::string& key, const Entry& entry,
                           sealfile::SecretBytes& buffer, FoldedViews& out) {
  const char* at = nullptr;
  if (entry.sealed) {
    if (!sealfile::aes_gcm_open_into(key_of(*generation.key), entry.nonce, associated(key),
                                     entry.bytes, buffer))
      return false;
    at = reinterpret_cast<const char*>(buffer.data());
  } else {
    at = reinterpret_cast<const char*>(entry.bytes.data());
  }
  for (std::size_t i = 0; i < kFoldedFileSources; ++i) {
    out[i] = std::string_view(at, entry.lengths[i]);
    at += entry.lengths[i];
  }
  return true;
}

void FoldedTextCache::keep_only(const std::unordered_set<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& slot) {
    if (keys.contains(slot.first)) return false;
    bytes_ -= slot.second->bytes.size();
    return true;
  });
}

void FoldedTextCache::drop() {
  std::lock_guard lock(mutex_);
  drop_locked();
}

void FoldedTextCache::drop_locked() {
  // Sealed entries are ciphertext under the key that goes with them; a
  // plain entry's text lies on disk in the clear.
  entries_.clear();
  bytes_ = 0;
  key_ = fresh_key();
}

void FoldedTextCache::set_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
  if (bytes_ > limit_) drop_locked();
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
  return it != entries_.end() ? it->second->bytes : std::vector<std::uint8_t>{};
}

}  // namespace tamsu::library::detail
