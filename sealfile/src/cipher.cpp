#include "tamsu/sealfile/cipher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tamsu::sealfile {

namespace {

// GCM's own bound on one message is near 2^36 bytes.
constexpr std::uint64_t kMaxBuffer = std::uint64_t{1} << 36;
// EVP takes lengths as int, so long buffers go in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;
constexpr std::uint32_t kMaxSegmentIndex = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once; OpenSSL picks the processor's AES instructions when it
// has them and a constant-time software path otherwise.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) die("AES-256-GCM is not available");
  return cipher;
}

Ctx start(const SecretKey32& key, const Nonce& nonce, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) die("AES-GCM context allocation failed");
  if (EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), key.bytes().data(), nonce.data(),
                         encrypt ? 1 : 0, nullptr) != 1) {
    die("AES-GCM set-up failed");
  }
  return ctx;
}

// Feeds associated data (out == nullptr) or text through the cipher.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    const std::size_t piece = std::min(kPiece, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, in.data() + done,
                         static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

std::vector<std::uint8_t> segment_associated_data(const SegmentCipher& cipher, std::uint32_t index,
                                                  bool final) {
  const ByteView base = cipher.associated_data_base();
  std::vector<std::uint8_t> data;
  data.reserve(base.size() + 5);
  data.assign(base.begin(), base.end());
  data.push_back(static_cast<std::uint8_t>(index >> 24));
  data.push_back(static_cast<std::uint8_t>(index >> 16));
  data.push_back(static_cast<std::uint8_t>(index >> 8));
  data.push_back(static_cast<std::uint8_t>(index));
  data.push_back(final ? 1 : 0);
  return data;
}

}  // namespace

Nonce random_nonce() {
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    die("the system's random source failed");
  }
  return nonce;
}

namespace {

// Seals with a context whose key and nonce are set: the ciphertext, then
// the tag, into `out` (plaintext + 16 bytes).
void seal_with(EVP_CIPHER_CTX* ctx, ByteView associated_data, ByteView plaintext,
               std::uint8_t* out) {
  if (plaintext.size() > kMaxBuffer || associated_data.size() > kMaxBuffer) {
    die("AES-GCM encryption of an in-memory buffer");
  }
  if (!update(ctx, nullptr, associated_data) || !update(ctx, out, plaintext)) {
    die("AES-GCM encryption of an in-memory buffer");
  }
  // GCM emits nothing at the end; the buffer only satisfies the interface.
  std::uint8_t rest[kTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, rest, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    die("AES-GCM encryption of an in-memory buffer");
  }
}

// Opens with a context whose key and nonce are set.
std::expected<void, SealError> open_with(EVP_CIPHER_CTX* ctx, ByteView associated_data,
                                         ByteView sealed, SecretBytes& out) {
  if (sealed.size() < kTagSize || sealed.size() > kMaxBuffer + 32 ||
      associated_data.size() > kMaxBuffer) {
    out.clear();
    return std::unexpected(SealError::auth());
  }
  // Every byte is overwritten by the decryption; what lies past a shorter
  // plaintext is wiped by the resize.
  const std::size_t text_size = sealed.size() - kTagSize;
  out.resize(text_size);
  auto refuse = [&out]() -> std::expected<void, SealError> {
    out.clear();
    return std::unexpected(SealError::auth());
  };
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  if (!update(ctx, nullptr, associated_data) || !update(ctx, out.data(), sealed.first(text_size)) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return refuse();
  }
  std::uint8_t rest[kTagSize];
  int written = 0;
  // The tag comparison inside the final step is constant-time.
  if (EVP_CipherFinal_ex(ctx, rest, &written) != 1) return refuse();
  return {};
}

// The stream's context with the segment's nonce set.
EVP_CIPHER_CTX* segment_context(const SegmentCipher& cipher, const Nonce& nonce, bool encrypt) {
  EVP_CIPHER_CTX* ctx = cipher.context(encrypt);
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    die("AES-GCM set-up failed");
  }
  return ctx;
}

}  // namespace

std::vector<std::uint8_t> aes_gcm_seal(const SecretKey32& key, const Nonce& nonce,
                                       ByteView associated_data, ByteView plaintext) {
  std::vector<std::uint8_t> sealed(plaintext.size() + kTagSize);
  Ctx ctx = start(key, nonce, true);
  seal_with(ctx.get(), associated_data, plaintext, sealed.data());
  return sealed;
}

void GcmStreamSealer::ContextFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

GcmStreamSealer::GcmStreamSealer(const SecretKey32& key, const Nonce& nonce)
    : context_(start(key, nonce, true).release()) {}
GcmStreamSealer::~GcmStreamSealer() = default;
GcmStreamSealer::GcmStreamSealer(GcmStreamSealer&&) noexcept = default;
GcmStreamSealer& GcmStreamSealer::operator=(GcmStreamSealer&&) noexcept = default;

std::expected<void, SealError> GcmStreamSealer::update(ByteView plaintext, const SealSink& write) {
  constexpr std::size_t kStreamPiece = std::size_t{1} << 20;
  if (plaintext.size() > kMaxBuffer - sealed_) die("AES-GCM encryption of a streamed buffer");
  sealed_ += plaintext.size();
  if (piece_.size() < std::min(kStreamPiece, plaintext.size()))
    piece_.resize(std::min(kStreamPiece, plaintext.size()));
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t size = std::min(kStreamPiece, plaintext.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(context_.get(), piece_.data(), &written, plaintext.data() + done,
                         static_cast<int>(size)) != 1) {
      die("AES-GCM encryption of a streamed buffer");
    }
    if (auto wrote = write(ByteView(piece_.data(), static_cast<std::size_t>(written))); !wrote)
      return std::unexpected(SealError::io(wrote.error()));
    done += size;
  }
  return {};
}

std::expected<void, SealError> GcmStreamSealer::finish(const SealSink& write) {
  std::uint8_t tag[kTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(context_.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
          1) {
    die("AES-GCM encryption of a streamed buffer");
  }
  if (auto wrote = write(ByteView(tag, kTagSize)); !wrote)
    return std::unexpected(SealError::io(wrote.error()));
  return {};
}

std::expected<void, SealError> aes_gcm_seal_streamed(const SecretKey32& key, const Nonce& nonce,
                                                     ByteView plaintext, const SealSink& write) {
  GcmStreamSealer sealer(key, nonce);
  if (auto sealed = sealer.update(plaintext, write); !sealed) return sealed;
  return sealer.finish(write);
}

std::expected<void, SealError> aes_gcm_open_into(const SecretKey32& key, const Nonce& nonce,
                                                 ByteView associated_data, ByteView sealed,
                                                 SecretBytes& out) {
  Ctx ctx = start(key, nonce, false);
  return open_with(ctx.get(), associated_data, sealed, out);
}

std::expected<void, SealError> aes_gcm_open_in_place(const SecretKey32& key, const Nonce& nonce,
                                                     ByteView associated_data, SecretBytes& text) {
  auto refuse = [&text]() -> std::expected<void, SealError> {
    text.clear();
    return std::unexpected(SealError::auth());
  };
  if (text.size() < kTagSize || text.size() > kMaxBuffer + 32 ||
      associated_data.size() > kMaxBuffer) {
    return refuse();
  }
  const std::size_t text_size = text.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(text.data() + text_size, text.data() + text.size(), tag.begin());
  Ctx ctx = start(key, nonce, false);
  // EVP decrypts in place when its input and output are the same bytes.
  if (!update(ctx.get(), nullptr, associated_data) ||
      !update(ctx.get(), text.data(), ByteView(text.data(), text_size)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) != 1) {
    return refuse();
  }
  std::uint8_t rest[kTagSize];
  int written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), rest, &written) != 1) return refuse();
  text.resize(text_size);
  return {};
}

std::expected<SecretBytes, SealError> aes_gcm_open(const SecretKey32& key, const Nonce& nonce,
                                                   ByteView associated_data, ByteView sealed) {
  SecretBytes plaintext;
  if (auto opened = aes_gcm_open_into(key, nonce, associated_data, sealed, plaintext); !opened)
    return std::unexpected(opened.error());
  return plaintext;
}

void SegmentCipher::ContextFree::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

EVP_CIPHER_CTX* SegmentCipher::context(bool encrypt) const {
  if (!context_ || context_encrypts_ != encrypt) {
    context_.reset(EVP_CIPHER_CTX_new());
    if (!context_) die("AES-GCM context allocation failed");
    if (EVP_CipherInit_ex2(context_.get(), aes_256_gcm(), key_.bytes().data(), nullptr,
                           encrypt ? 1 : 0, nullptr) != 1) {
      die("AES-GCM set-up failed");
    }
    context_encrypts_ = encrypt;
  }
  return context_.get();
}

SegmentCipher::SegmentCipher(const SecretKey32& key, std::vector<std::uint8_t> associated_data_base)
    : key_(key.clone()), base_(std::move(associated_data_base)) {}

SegmentCipher new_segment_cipher(const SecretKey32& key, ByteView relative_path,
                                 StreamHeaderBytes header) {
  std::vector<std::uint8_t> base;
  base.reserve(header.size() + relative_path.size());
  base.assign(header.begin(), header.end());
  base.insert(base.end(), relative_path.begin(), relative_path.end());
  return SegmentCipher(key, std::move(base));
}

std::expected<std::vector<std::uint8_t>, syncsafe::IoError> seal_segment(
    const SegmentCipher& cipher, std::uint64_t index, bool final, ByteView plaintext) {
  if (index > kMaxSegmentIndex) {
    return std::unexpected(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::Other, "sealed stream exceeds its segment count"));
  }
  const Nonce nonce = random_nonce();
  const auto associated_data =
      segment_associated_data(cipher, static_cast<std::uint32_t>(index), final);
  std::vector<std::uint8_t> segment(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), segment.begin());
  seal_with(segment_context(cipher, nonce, true), associated_data, plaintext,
            segment.data() + kNonceSize);
  return segment;
}

std::expected<void, SealError> open_segment_into(const SegmentCipher& cipher, std::uint64_t index,
                                                 bool final, ByteView segment, SecretBytes& out) {
  if (index > kMaxSegmentIndex || segment.size() < kSegmentOverhead) {
    out.clear();
    return std::unexpected(SealError::auth());
  }
  Nonce nonce{};
  std::copy(segment.begin(), segment.begin() + kNonceSize, nonce.begin());
  const auto associated_data =
      segment_associated_data(cipher, static_cast<std::uint32_t>(index), final);
  return open_with(segment_context(cipher, nonce, false), associated_data,
                   segment.subspan(kNonceSize), out);
}

std::expected<SecretBytes, SealError> open_segment(const SegmentCipher& cipher, std::uint64_t index,
                                                   bool final, ByteView segment) {
  SecretBytes plaintext;
  if (auto opened = open_segment_into(cipher, index, final, segment, plaintext); !opened)
    return std::unexpected(opened.error());
  return plaintext;
}

}  // namespace tamsu::sealfile
