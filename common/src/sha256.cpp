#include "tamsu/common/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "tamsu/common/hex.hpp"

namespace tamsu::common {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  unsigned int size = 0;
  // The one-shot digest fails only when OpenSSL cannot allocate its context;
  // a wrong digest would go unnoticed, so stopping is the safer answer.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    std::abort();
  }
  return digest;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256 digest = sha256(bytes);
  return hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string sha256_tagged_hex(std::span<const std::uint8_t> bytes) {
  return "sha256:" + hex_encode(sha256(bytes));
}

std::string sha256_tagged_hex(std::string_view bytes) {
  return "sha256:" + hex_encode(sha256(bytes));
}

struct Sha256Stream::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

// As with the one-shot digest, a context OpenSSL cannot make or feed stops
// the process rather than give a wrong digest.
Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256 Sha256Stream::digest() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Sha256 digest{};
  unsigned int size = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, context_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, digest.data(), &size) != 1 || size != digest.size()) {
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  return digest;
}

std::string Sha256Stream::tagged_hex() const { return "sha256:" + hex_encode(digest()); }

}  // namespace tamsu::common
