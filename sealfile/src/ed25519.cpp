/*
 * Derives Ed25519 public keys, signs and verifies through OpenSSL, whose objects are held in
 * unique_ptr and so are freed on every return. Signing rebuilds the key from the 32-byte seed on
 * each call and aborts the process if OpenSSL fails, so callers have no error to handle. verify
 * first screens the raw bytes and hands OpenSSL only what passes. Calls share nothing but constant
 * tables.
 */
#include "tamsu/sealfile/ed25519.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace tamsu::sealfile::ed25519 {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The encodings of the points whose order divides 8, as libsodium lists
// them (0, 1, the two of order 8, p - 1, p and p + 1), the sign bit left out.
constexpr std::uint8_t kSmallOrder[7][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Compares from the most significant byte down, and the first difference decides. A top byte of
// 0x0f is below 0x10 and gives true at once; 0x10 followed by a nonzero byte 30 gives false.
// Equality is false too, as S must be strictly below L. The span must hold 32 bytes.
bool below_order(std::span<const std::uint8_t> s) {
  // Tests i and then decrements it, so the body sees 31 down to 0 and the unsigned counter needs
  // no negative value to stop.
  for (size_t i = 32; i-- > 0;) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

// Masking the top bit lets each row stand for both signs of x: a last byte of 0xff is compared as
// 0x7f and can match the last three rows, which byte 0 then tells apart. The point must hold 32
// bytes.
bool has_small_order(std::span<const std::uint8_t> point) {
  for (const auto& small : kSmallOrder) {
    bool same = (point[31] & 0x7f) == small[31];
    for (size_t i = 0; same && i < 31; ++i) same = point[i] == small[i];
    if (same) return true;
  }
  return false;
}

// y below p = 2^255 - 19, the sign bit left out.
bool is_canonical(std::span<const std::uint8_t> point) {
  // In little-endian order p is 0xed, thirty bytes of 0xff, then 0x7f. So y can reach p only if
  // the top byte and the whole middle match, and then byte 0 decides: 0xec is p - 1 and passes,
  // 0xf0 is p + 3 and is refused.
  if ((point[31] & 0x7f) != 0x7f) return true;
  for (size_t i = 1; i < 31; ++i) {
    if (point[i] != 0xff) return true;
  }
  return point[0] < 0xed;
}

Key private_key(std::span<const std::uint8_t, 32> seed) {
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // A 32-byte seed always makes a key; only an exhausted allocator stops
  // OpenSSL here, and then nothing can be signed at all.
  if (!key) std::abort();
  return key;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PublicKey public_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  Key key = private_key(seed);
  PublicKey public_key{};
  std::size_t length = public_key.size();
  // length is the capacity on the way in and the number of bytes written on the way out.
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1) std::abort();
  return public_key;
}

Signature sign(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t> message) {
  Key key = private_key(seed);
  Context context(EVP_MD_CTX_new());
  Signature signature{};
  std::size_t length = signature.size();
  // The digest argument is null because Ed25519 does its own hashing. OpenSSL offers it only as a
  // one-shot call over the whole message, so there is no update step for feeding it in pieces.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1) {
    std::abort();
  }
  return signature;
}

Signature sign(std::span<const std::uint8_t, 32> seed, std::string_view message) {
  return sign(seed, bytes_of(message));
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message) {
  // Has to come first: the split of the signature and the fixed indexes in the helpers rely on
  // these sizes.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // The first half of the signature is R and the second is S. Adding L to S leaves the
  // verification equation true, so without the range check one signature would have a second valid
  // form.
  if (!below_order(signature.subspan(32)) || has_small_order(signature.first(32))) return false;
  // With a key of small order, the part of the equation that depends on the message can vanish,
  // and one signature could then fit many messages.
  if (!is_canonical(public_key) || has_small_order(public_key)) return false;
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  Context context(EVP_MD_CTX_new());
  // A key that does not decode or a failed allocation gives false here, whereas signing aborts.
  // Comparing with 1 matters because OpenSSL can also report errors as negative values, which
  // would count as true.
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
            std::string_view message) {
  return verify(public_key, signature, bytes_of(message));
}

}  // namespace tamsu::sealfile::ed25519
