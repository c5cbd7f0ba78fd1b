/*
 * Checks signing and verification against the RFC vectors and against libsodium, which is reached
 * through a Python oracle. Each test sends its cases to the oracle as one batch of text lines and
 * matches the answers by index, so lines and cases must stay in the same order. Expected results
 * are also written down in the tests, so agreeing with the oracle alone is not enough to pass.
 */
#include "tamsu/sealfile/ed25519.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"
#include "tamsu/sealfile/testing/ed25519_oracle.hpp"

namespace tamsu::sealfile::ed25519 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view text) { return common::hex_decode(text).value(); }
// The fields of an oracle line are separated by spaces, so an empty one would vanish; the dash
// keeps its place.
std::string hex_or_dash(const Bytes& bytes) {
  return bytes.empty() ? "-" : common::hex_encode(bytes);
}

struct Vector {
  std::string_view seed, public_key, message, signature;
};
// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kRfc[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The encodings whose points have an order dividing 8.
constexpr std::string_view kSmallOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// Takes the point by value, so the caller's bytes stay as they are. The bit is the sign of x,
// stored above the 255 bits of y: a last byte of 0x7f becomes 0xff.
Bytes with_sign_bit(Bytes point) {
  point[31] |= 0x80;
  return point;
}

// S + L, little-endian, S being below L so the sum fits.
Bytes plus_order(Bytes signature) {
  // Written out apart from the verifier's own table, so a wrong byte there would show up as a
  // failing "S + L" case.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // S starts at byte 32. The largest sum is 255 + 255 + 1 = 511, so the carry is 0 or 1: 0xf0 +
  // 0xed = 0x1dd stores 0xdd and carries 1. The last carry is zero, since S + L stays below 2^254.
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Ed25519, SignsAsRfc8032AndLibsodium) {
  std::vector<std::string> lines;
  for (const Vector& v : kRfc) {
    const Bytes seed = unhex(v.seed);
    // A view into seed with a fixed length, so seed must outlive it and must hold exactly 32
    // bytes.
    std::span<const std::uint8_t, 32> seed32(seed.data(), 32);
    EXPECT_EQ(common::hex_encode(public_key_from_seed(seed32)), v.public_key);
    const Bytes message = v.message.empty() ? Bytes{} : unhex(v.message);
    EXPECT_EQ(common::hex_encode(sign(seed32, message)), v.signature);
    lines.push_back(fmt::format("sign {} {}", v.seed, hex_or_dash(message)));
  }
  auto oracle = testing::ed25519_oracle(lines);
  // When the oracle gives no answers the test fails instead of being skipped, and stopping here
  // keeps the dereference below valid.
  ASSERT_TRUE(oracle) << "python3-nacl under " << TAMSU_DEBIAN_PYTHON;
  for (size_t i = 0; i < std::size(kRfc); ++i) EXPECT_EQ((*oracle)[i], kRfc[i].signature);
}

// Collects the cases first and judges them at the end, each with a verdict set by hand. Accepting
// too much and refusing too much are therefore both noticed.
TEST(Ed25519, StrictVerdictsEqualLibsodiums) {
  struct Case {
    std::string name;
    Bytes key, signature, message;
    bool valid;
  };
  std::vector<Case> cases;
  for (const Vector& v : kRfc) {
    const Bytes key = unhex(v.public_key);
    const Bytes signature = unhex(v.signature);
    const Bytes message = v.message.empty() ? Bytes{} : unhex(v.message);
    cases.push_back({"rfc", key, signature, message, true});
    // An empty message has no bit to flip, so it is replaced by a single byte, which the next line
    // turns from 0 into 1.
    Bytes changed = message.empty() ? Bytes{0} : message;
    changed[0] ^= 1;
    cases.push_back({"message changed", key, signature, changed, false});
    // The equation holds modulo L, so only the range check on S can refuse this signature.
    cases.push_back({"S + L", key, plus_order(signature), message, false});
    // Seven encodings with either sign bit make 14 points. Each is tried as R and as the key,
    // which gives 28 cases per vector and 84 over the three.
    for (std::string_view small : kSmallOrder) {
      for (const Bytes& point : {unhex(small), with_sign_bit(unhex(small))}) {
        // Replaces the first 32 bytes, which are R, and leaves S untouched.
        Bytes small_r = signature;
        std::copy(point.begin(), point.end(), small_r.begin());
        cases.push_back({"small R " + common::hex_encode(point), key, small_r, message, false});
        cases.push_back(
            {"small key " + common::hex_encode(point), point, signature, message, false});
      }
    }
    cases.push_back(
        {"63-byte signature", key, Bytes(signature.begin(), signature.end() - 1), message, false});
    Bytes longer = signature;
    longer.push_back(0);
    cases.push_back({"65-byte signature", key, longer, message, false});
    cases.push_back({"31-byte key", Bytes(key.begin(), key.end() - 1), signature, message, false});
  }
  // y = 3 lies on the curve and is not of small order; y + p encodes it too.
  const Bytes unreduced = unhex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // In the key above, the low byte 0xf0 is 0xed + 3, so the encoded y is p + 3.
  const Bytes signature = unhex(kRfc[0].signature);
  cases.push_back({"key y + p", unreduced, signature, {}, false});
  // The same y with the sign bit set must be refused as well, which requires the range check to
  // mask that bit.
  cases.push_back({"key y + p, sign bit", with_sign_bit(unreduced), signature, {}, false});

  // What OpenSSL alone accepts for any message: the neutral point as the key
  // and as R, S zero (S B - h A = R whatever h is).
  Bytes neutral_signature = unhex(kSmallOrder[1]);
  // Extends the 32 bytes of R with 32 zero bytes for S. Zero is below L, so the range check lets
  // it through and the refusal has to come from the small-order checks.
  neutral_signature.resize(64, 0);
  // Several messages, the empty one among them, because this key and signature would fit whatever
  // is signed.
  for (std::string_view message : {"", "00", "74616d7375"}) {
    cases.push_back({"neutral key and R", unhex(kSmallOrder[1]), neutral_signature,
                     message.empty() ? Bytes{} : unhex(message), false});
  }

  std::vector<std::string> lines;
  for (const Case& c : cases) {
    lines.push_back(fmt::format("verify {} {} {}", hex_or_dash(c.key), hex_or_dash(c.signature),
                                hex_or_dash(c.message)));
  }
  auto oracle = testing::ed25519_oracle(lines);
  ASSERT_TRUE(oracle) << "python3-nacl under " << TAMSU_DEBIAN_PYTHON;
  // Compares each verdict twice, with the value set by hand and with libsodium's "1" or "0". The
  // case name tells which input disagreed.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool ours = verify(c.key, c.signature, c.message);
    EXPECT_EQ(ours, c.valid) << c.name;
    EXPECT_EQ(ours ? "1" : "0", (*oracle)[i]) << c.name;
  }
}

}  // namespace
}  // namespace tamsu::sealfile::ed25519
