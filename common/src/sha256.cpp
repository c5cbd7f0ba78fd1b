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

}  // namespace tamsu::common
