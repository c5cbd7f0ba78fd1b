#include "tamsu/sealfile/secret.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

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

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void SecretBytes::PageFree::operator()(std::uint8_t* block) const {
  ::operator delete[](block, std::align_val_t(page_size()));
}

std::unique_ptr<std::uint8_t[], SecretBytes::PageFree> SecretBytes::allocate(std::size_t capacity) {
  auto* raw = static_cast<std::uint8_t*>(::operator new[](capacity, std::align_val_t(page_size())));
  std::memset(raw, 0, capacity);
  // Both are best effort: a low memory-lock limit or a kernel without the
  // advice leaves an ordinary, still wiped, buffer.
  (void)::madvise(raw, capacity, MADV_DONTDUMP);
  (void)::mlock(raw, capacity);
  return std::unique_ptr<std::uint8_t[], PageFree>(raw);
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
  wipe_bytes(data_.get(), capacity_);
  if (data_) {
    (void)::munlock(data_.get(), capacity_);
    (void)::madvise(data_.get(), capacity_, MADV_DODUMP);
  }
  data_.reset();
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
