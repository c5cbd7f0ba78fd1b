// Owners of key material and decrypted plaintext. Both overwrite their
// bytes with zeros (in a way the optimiser keeps) when they are destroyed,
// moved from or shrunk, and neither can be printed or copied by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamsu::sealfile {

// Overwrites a 32-byte key with zeros.
void wipe_key32(std::span<std::uint8_t, 32> key);

// Overwrites every byte a buffer owns, up to its capacity, then gives the
// memory back.
void wipe_bytes(void* data, std::size_t size);
// Overwrites a text's whole buffer (its own short-text buffer included) and
// empties it.
void wipe_string(std::string& text);
template <typename Alloc>
void wipe_secret_map(std::vector<std::uint8_t, Alloc>& buffer) {
  wipe_bytes(buffer.data(), buffer.size());
  buffer.clear();
  wipe_bytes(buffer.data(), buffer.capacity());
  std::vector<std::uint8_t, Alloc>(buffer.get_allocator()).swap(buffer);
}

// A 32-byte key: a session key, a content secret key, a derived key.
class SecretKey32 {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey32() = default;  // all zeros
  explicit SecretKey32(std::span<const std::uint8_t, kSize> bytes);
  // None when the bytes are not exactly 32.
  static std::optional<SecretKey32> from_bytes(std::span<const std::uint8_t> bytes);
  // 32 bytes from the cryptographically secure random source.
  static SecretKey32 random();

  ~SecretKey32();
  SecretKey32(SecretKey32&& other) noexcept;
  SecretKey32& operator=(SecretKey32&& other) noexcept;
  SecretKey32(const SecretKey32&) = delete;
  SecretKey32& operator=(const SecretKey32&) = delete;
  SecretKey32 clone() const { return SecretKey32(bytes()); }

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }
  // Compares in constant time.
  bool equals(const SecretKey32& other) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// A growable buffer of secret bytes (decrypted plaintext, unwrapped keys).
// Growing moves the bytes to a new block and wipes the old one. Blocks are
// whole pages, left out of core dumps and (up to 4 MiB) locked into memory
// where the system allows it; where it refuses, the buffer works all the
// same. A small block, once wiped, is kept (still locked) by the thread that
// releases it for its next buffer of that size, and goes back to the system
// when that thread ends: a reader of many small files locks no new pages
// per file.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes clone() const { return copy_of(span()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::span<std::uint8_t> mutable_span() { return {data_.get(), size_}; }

  void reserve(std::size_t capacity);
  // New bytes are zero; bytes cut off are wiped.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);
  // Wipes the whole capacity and keeps the memory.
  void clear();

 private:
  struct PageFree {
    void operator()(std::uint8_t* block) const;
  };
  static std::unique_ptr<std::uint8_t[], PageFree> allocate(std::size_t capacity);
  void release();

  std::unique_ptr<std::uint8_t[], PageFree> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tamsu::sealfile
