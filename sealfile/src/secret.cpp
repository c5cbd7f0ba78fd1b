#include "tamsu/sealfile/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#if defined(__SANITIZE_ADDRESS__)
#define TAMSU_SECRET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMSU_SECRET_ASAN 1
#endif
#endif
#if defined(TAMSU_SECRET_ASAN)
#include <sanitizer/asan_interface.h>
#define TAMSU_POISON_BLOCK(data, size) ASAN_POISON_MEMORY_REGION(data, size)
#define TAMSU_UNPOISON_BLOCK(data, size) ASAN_UNPOISON_MEMORY_REGION(data, size)
#else
#define TAMSU_POISON_BLOCK(data, size) ((void)(data), (void)(size))
#define TAMSU_UNPOISON_BLOCK(data, size) ((void)(data), (void)(size))
#endif

namespace tamsu::sealfile {

void wipe_key32(std::span<std::uint8_t, 32> key) { OPENSSL_cleanse(key.data(), key.size()); }

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text) {
  // capacity() leaves out the terminator's byte, which is zero anyway.
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{4096};
  }();
  return size;
}

constexpr std::size_t kMaxLockedBytes = std::size_t{4} * 1024 * 1024;

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void SecretBytes::PageFree::operator()(std::uint8_t* block) const {
  ::operator delete[](block, std::align_val_t(page_size()));
}

namespace {

std::uint8_t* new_locked_block(std::size_t capacity) {
  auto* raw = static_cast<std::uint8_t*>(::operator new[](capacity, std::align_val_t(page_size())));
  std::memset(raw, 0, capacity);
  // Both are best effort: a low memory-lock limit or a kernel without the
  // advice leaves an ordinary, still wiped, buffer. Keys and passphrases are
  // small; large opened files are kept out of core dumps but not pinned in
  // memory, which would only take it from the rest of the machine.
  (void)::madvise(raw, capacity, MADV_DONTDUMP);
  if (capacity <= kMaxLockedBytes) (void)::mlock(raw, capacity);
  return raw;
}

// For a block already wiped.
void free_locked_block(std::uint8_t* block, std::size_t capacity) {
  if (capacity <= kMaxLockedBytes) (void)::munlock(block, capacity);
  (void)::madvise(block, capacity, MADV_DODUMP);
  ::operator delete[](block, std::align_val_t(page_size()));
}

thread_local constinit bool t_kept_blocks_gone = false;

// The locked blocks a thread keeps for its next buffers. Locking and
// unlocking pages costs a system call each, and each takes the process's
// memory map for writing: readers of many sealed files side by side (the
// library's pool, a few buffers per file) queued on it at every buffer. A
// block is wiped before it is kept, stays locked and out of core dumps
// while kept, and goes back to the system when the thread ends. Only small
// blocks are kept, and few: a thread holds at most 128 KiB locked this way,
// beside the usual lock limit of 8 MiB for the whole process.
class KeptBlocks {
 public:
  static constexpr std::size_t kMaxBlocks = 8;
  static constexpr std::size_t kMaxBlockBytes = std::size_t{64} * 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{128} * 1024;

  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (std::size_t i = 0; i < count_; ++i) {
      unpoison(blocks_[i]);
      free_locked_block(blocks_[i].data, blocks_[i].capacity);
    }
    count_ = 0;
    t_kept_blocks_gone = true;
  }

  // A kept block of exactly that capacity, all zeros; null when none.
  std::uint8_t* take(std::size_t capacity) {
    for (std::size_t i = count_; i-- > 0;) {
      if (blocks_[i].capacity != capacity) continue;
      const Block found = blocks_[i];
      blocks_[i] = blocks_[--count_];
      bytes_ -= found.capacity;
      unpoison(found);
      return found.data;
    }
    return nullptr;
  }

  // Keeps a wiped block; false when it is not kept (the caller frees it).
  bool keep(std::uint8_t* data, std::size_t capacity) {
    if (capacity > kMaxBlockBytes || count_ == kMaxBlocks || bytes_ + capacity > kMaxBytes)
      return false;
    blocks_[count_++] = Block{data, capacity};
    bytes_ += capacity;
    // A kept block is no buffer's: AddressSanitizer reports a use of it
    // through a buffer already released.
    TAMSU_POISON_BLOCK(data, capacity);
    return true;
  }

 private:
  struct Block {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
  };
  static void unpoison(const Block& block) { TAMSU_UNPOISON_BLOCK(block.data, block.capacity); }

  std::array<Block, kMaxBlocks> blocks_{};
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// Null once the thread's blocks are gone (a buffer released by a static
// object's destructor after the thread's own are done).
KeptBlocks* kept_blocks() {
  if (t_kept_blocks_gone) return nullptr;
  thread_local KeptBlocks blocks;
  return &blocks;
}

}  // namespace

std::unique_ptr<std::uint8_t[], SecretBytes::PageFree> SecretBytes::allocate(std::size_t capacity) {
  KeptBlocks* kept = kept_blocks();
  std::uint8_t* block = kept != nullptr ? kept->take(capacity) : nullptr;
  if (block == nullptr) block = new_locked_block(capacity);
  return std::unique_ptr<std::uint8_t[], PageFree>(block);
}

SecretKey32::SecretKey32(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

std::optional<SecretKey32> SecretKey32::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  return SecretKey32(bytes.first<kSize>());
}

SecretKey32 SecretKey32::random() {
  SecretKey32 key;
  if (RAND_bytes(key.bytes_.data(), static_cast<int>(kSize)) != 1) {
    std::fputs("the system's random source failed\n", stderr);
    std::abort();
  }
  return key;
}

SecretKey32::~SecretKey32() { wipe_key32(bytes_); }

SecretKey32::SecretKey32(SecretKey32&& other) noexcept : bytes_(other.bytes_) {
  wipe_key32(other.bytes_);
}

SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe_key32(other.bytes_);
  }
  return *this;
}

bool SecretKey32::equals(const SecretKey32& other) const {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes copy;
  copy.append(bytes);
  return copy;
}

SecretBytes::~SecretBytes() { release(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretBytes::release() {
  if (data_) {
    wipe_bytes(data_.get(), capacity_);
    std::uint8_t* block = data_.release();
    KeptBlocks* kept = kept_blocks();
    if (kept == nullptr || !kept->keep(block, capacity_)) free_locked_block(block, capacity_);
  }
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  capacity = whole_pages(capacity);
  auto grown = allocate(capacity);
  if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
  const std::size_t size = size_;
  release();
  data_ = std::move(grown);
  size_ = size;
  capacity_ = capacity;
}

void SecretBytes::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size < size_) {
    wipe_bytes(data_.get() + size, size_ - size);
  } else if (size > size_) {
    std::memset(data_.get() + size_, 0, size - size_);
  }
  size_ = size;
}

void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t old = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_.get() + old, bytes.data(), bytes.size());
}

void SecretBytes::clear() {
  wipe_bytes(data_.get(), capacity_);
  size_ = 0;
}

}  // namespace tamsu::sealfile
