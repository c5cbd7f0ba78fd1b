#include "tamsu/phone_sync/request_signing.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/ed25519.hpp"
#include "tamsu/sealfile/testing/ed25519_oracle.hpp"
#include "tamsu/syncsafe/files.hpp"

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

// S + L: the same signature with a scalar that is not reduced.
std::vector<std::uint8_t> unreduced_signature(std::vector<std::uint8_t> signature) {
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + kOrder[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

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
  const auto unreduced = unreduced_signature(signature);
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

// Each verdict on the decoded bytes agrees with libsodium's, the phone's
// own verifier.
TEST(RequestSigning, VerdictsAgreeWithLibsodium) {
  const SignedRequest r;
  const auto key = *common::base64_decode(r.key_b64);
  const auto signature = *common::base64_decode(r.signature_b64);
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  std::vector<std::uint8_t> small_order(32, 0);
  small_order[0] = 1;
  std::vector<std::uint8_t> trivial(64, 0);
  trivial[0] = 1;
  struct Row {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> signature;
    std::string message;
    bool valid;
  };
  const std::string body_changed =
      canonical_request("POST", "/hello", "d1", "nonce-0123456789ab", R"({"v":6})");
  const Row rows[] = {
      {key, signature, r.text, true},
      {key, signature,
       canonical_request("POST", "/hello?a=1", "d1", "nonce-0123456789ab", R"({"v":5})"), true},
      {key, signature, body_changed, false},
      {key, signature,
       canonical_request("POST", "/other", "d1", "nonce-0123456789ab", R"({"v":5})"), false},
      {key, signature,
       canonical_request("POST", "/hello", "d2", "nonce-0123456789ab", R"({"v":5})"), false},
      {key, signature,
       canonical_request("POST", "/hello", "d1", "nonce-0123456789ac", R"({"v":5})"), false},
      {key, cut(signature, 63), r.text, false},
      {key, cut(signature, 65), r.text, false},
      {cut(key, 31), signature, r.text, false},
      {small_order, trivial, r.text, false},
      {key, unreduced_signature(signature), r.text, false},
  };
  auto hex = [](std::span<const std::uint8_t> bytes) {
    return bytes.empty() ? std::string("-") : common::hex_encode(bytes);
  };
  std::vector<std::string> lines;
  for (const Row& row : rows)
    lines.push_back("verify " + hex(row.key) + " " + hex(row.signature) + " " +
                    hex(syncsafe::as_bytes(row.message)));
  auto oracle = sealfile::testing::ed25519_oracle(lines);
  ASSERT_TRUE(oracle) << "python3-nacl under " << TAMSU_DEBIAN_PYTHON;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const bool ours =
        verify_request_signature(common::base64_encode(rows[i].key),
                                 common::base64_encode(rows[i].signature), rows[i].message);
    EXPECT_EQ(ours, rows[i].valid) << "row " << i;
    EXPECT_EQ((*oracle)[i], ours ? "1" : "0") << "row " << i;
  }
}

}  // namespace
}  // namespace tamsu::phone_sync
