// AES-256-GCM over buffers in memory, and the segment cipher of sealed
// streams: each segment is bound to its stream (header), its file (path
// relative to the session folder), its index and whether it is the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "tamsu/sealfile/error.hpp"
#include "tamsu/sealfile/secret.hpp"
#include "tamsu/syncsafe/io_error.hpp"

// OpenSSL's EVP_CIPHER_CTX, kept out of this header.
struct evp_cipher_ctx_st;

namespace tamsu::sealfile {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kStreamHeaderSize = 24;
// Nonce in front of the ciphertext, tag after it.
inline constexpr std::size_t kSegmentOverhead = kNonceSize + kTagSize;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using StreamHeaderBytes = std::span<const std::uint8_t, kStreamHeaderSize>;

// A fresh nonce from the cryptographically secure random source.
Nonce random_nonce();

// The ciphertext (as long as the plaintext) followed by the 16-byte tag.
// Buffers beyond 2^36 bytes are a programming error and stop the process.
std::vector<std::uint8_t> aes_gcm_seal(const SecretKey32& key, const Nonce& nonce,
                                       ByteView associated_data, ByteView plaintext);
// Where a streamed seal hands its output, piece by piece, in order.
using SealSink = std::function<std::expected<void, syncsafe::IoError>(ByteView)>;
// The bytes aes_gcm_seal makes without associated data, handed to `write`
// in pieces of at most 1 MiB (the tag last) as they are made, so a large
// payload is never held twice. The first refusal of `write` stops it (Io).
[[nodiscard]] std::expected<void, SealError> aes_gcm_seal_streamed(const SecretKey32& key,
                                                                   const Nonce& nonce,
                                                                   ByteView plaintext,
                                                                   const SealSink& write);
// The same bytes for a plaintext handed over in pieces as it arrives: each
// piece's ciphertext goes to `write` as it is made (at most 1 MiB at a
// time), the tag at `finish`. A write's refusal is Io and ends the seal.
class GcmStreamSealer {
 public:
  GcmStreamSealer(const SecretKey32& key, const Nonce& nonce);
  ~GcmStreamSealer();
  GcmStreamSealer(GcmStreamSealer&&) noexcept;
  GcmStreamSealer& operator=(GcmStreamSealer&&) noexcept;

  [[nodiscard]] std::expected<void, SealError> update(ByteView plaintext, const SealSink& write);
  [[nodiscard]] std::expected<void, SealError> finish(const SealSink& write);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
  std::vector<std::uint8_t> piece_;
  std::uint64_t sealed_ = 0;
};
// The plaintext, or Auth for any failure whatever its cause (short or
// altered buffer, wrong key, nonce or associated data).
[[nodiscard]] std::expected<SecretBytes, SealError> aes_gcm_open(const SecretKey32& key,
                                                                 const Nonce& nonce,
                                                                 ByteView associated_data,
                                                                 ByteView sealed);
// The same into `out`, whose locked pages are kept when they are large
// enough: a reader going through a file segment by segment allocates (and
// locks) one buffer rather than one a segment. On failure `out` is wiped
// and empty.
[[nodiscard]] std::expected<void, SealError> aes_gcm_open_into(const SecretKey32& key,
                                                               const Nonce& nonce,
                                                               ByteView associated_data,
                                                               ByteView sealed, SecretBytes& out);
// The same over `text`, which holds the ciphertext and tag and is opened
// where it lies: afterwards it holds the plaintext. On failure it is wiped
// and empty.
[[nodiscard]] std::expected<void, SealError> aes_gcm_open_in_place(const SecretKey32& key,
                                                                   const Nonce& nonce,
                                                                   ByteView associated_data,
                                                                   SecretBytes& text);

// The per-stream state: the key and the associated-data base (the 24
// header bytes followed by the relative path). The key is wiped when the
// cipher goes. One writer or one reader uses a cipher at a time.
class SegmentCipher {
 public:
  SegmentCipher(const SecretKey32& key, std::vector<std::uint8_t> associated_data_base);

  const SecretKey32& key() const { return key_; }
  ByteView associated_data_base() const { return base_; }

  // The cipher context with the key expanded once for the whole stream
  // (OpenSSL wipes it when it is freed); each segment only sets its nonce.
  evp_cipher_ctx_st* context(bool encrypt) const;

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  SecretKey32 key_;
  std::vector<std::uint8_t> base_;
  mutable std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
  mutable bool context_encrypts_ = false;
};

SegmentCipher new_segment_cipher(const SecretKey32& key, ByteView relative_path,
                                 StreamHeaderBytes header);

// Nonce, ciphertext and tag of one segment (plaintext + 28 bytes). An index
// past 2^32 - 1 fails: "sealed stream exceeds its segment count".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, syncsafe::IoError> seal_segment(
    const SegmentCipher& cipher, std::uint64_t index, bool final, ByteView plaintext);
// The segment's plaintext, or Auth.
[[nodiscard]] std::expected<SecretBytes, SealError> open_segment(const SegmentCipher& cipher,
                                                                 std::uint64_t index, bool final,
                                                                 ByteView segment);
[[nodiscard]] std::expected<void, SealError> open_segment_into(const SegmentCipher& cipher,
                                                               std::uint64_t index, bool final,
                                                               ByteView segment, SecretBytes& out);

}  // namespace tamsu::sealfile
