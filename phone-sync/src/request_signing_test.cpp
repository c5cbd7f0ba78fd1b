#include "tamsu/phone_sync/request_signing.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/sealfile/ed25519.hpp"

namespace tamsu::phone_sync {
namespace {

namespace ed25519 = sealfile::ed25519;

struct SignedRequest {
  std::array<std::uint8_t, 32> seed{};
  std::string key_b64;
  std::string signature_b64;
  std::string text;

  SignedRequest() {
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_b64 = common::base64_encode(ed25519::public_key_from_seed(seed));
    text = canonical_request("POST", "/hello", "d1", "nonce-0123456789ab", R"({"v":5})");
    signature_b64 = common::base64_encode(ed25519::sign(seed, text));
  }
};

TEST(RequestSigning, CanonicalTextIsFiveLines) {
  EXPECT_EQ(canonical_request("GET", "", "d", "n", ""),
            "GET\n/\nd\nn\n"
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(canonical_request("POST", "/hello?a=1", "d", "n", "x"),
            canonical_request("POST", "/hello", "d", "n", "x"));
}

TEST(RequestSigning, OnlyTheSignedRequestPasses) {
  const SignedRequest r;
  EXPECT_TRUE(verify_request_signature(r.key_b64, r.signature_b64, r.text));
  EXPECT_TRUE(verify_request_signature(
      r.key_b64, r.signature_b64,
      canonical_request("POST", "/hello?a=1", "d1", "nonce-0123456789ab", R"({"v":5})")));
  for (const auto& changed : {
           canonical_request("POST", "/hello", "d1", "nonce-0123456789ab", R"({"v":6})"),
           canonical_request("POST", "/other", "d1", "nonce-0123456789ab", R"({"v":5})"),
           canonical_request("POST", "/hello", "d2", "nonce-0123456789ab", R"({"v":5})"),
           canonical_request("POST", "/hello", "d1", "nonce-0123456789ac", R"({"v":5})"),
       })
    EXPECT_FALSE(verify_request_signature(r.key_b64, r.signature_b64, changed));
}

TEST(RequestSigning, MalformedKeysAndSignaturesAreRefused) {
  const SignedRequest r;
  auto signature = *common::base64_decode(r.signature_b64);
  auto short_signature = signature;
  short_signature.pop_back();
  auto long_signature = signature;
  long_signature.push_back(0);
  std::string unpadded = r.signature_b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // The last character carries unused bits; setting one is another text for
  // the same bytes, which strict Base64 refuses.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string noncanonical = r.signature_b64;
  char& last = noncanonical[noncanonical.size() - 3];
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  // S + L: the same signature with a scalar that is not reduced.
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  auto unreduced = signature;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = unreduced[32 + i] + kOrder[i] + carry;
    unreduced[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const std::string key_31 = common::base64_encode(
      std::span<const std::uint8_t>(*common::base64_decode(r.key_b64)).first(31));
  // The identity point: small order, and with R the identity and S zero the
  // plain equation holds for any message.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 64> trivial{};
  trivial[0] = 1;

  const std::pair<std::string, std::string> refused[] = {
      {r.key_b64, common::base64_encode(short_signature)},
      {r.key_b64, common::base64_encode(long_signature)},
      {r.key_b64, unpadded},
      {r.key_b64, noncanonical},
      {r.key_b64, common::base64_encode(unreduced)},
      {key_31, r.signature_b64},
      {common::base64_encode(identity), common::base64_encode(trivial)},
  };
  for (const auto& [key, sig] : refused)
    EXPECT_FALSE(verify_request_signature(key, sig, r.text)) << key << " " << sig;
}

}  // namespace
}  // namespace tamsu::phone_sync
