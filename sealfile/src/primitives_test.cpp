/*
 * Checks HKDF and HMAC against published vectors, run both in steps and in one call, and the
 * 32-byte comparison against a single changed byte.
 */
#include "tamsu/sealfile/primitives.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"

namespace tamsu::sealfile {
namespace {

std::vector<std::uint8_t> unhex_rfc(std::string_view text) {
  return common::hex_decode(text).value();
}
// Borrows the characters without copying, so the text must outlive the view.
ByteView ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// RFC 5869 A.1 and RFC 4231 test case 2.
TEST(Primitives, HkdfStepsAndHmacMatchTheirRfcs) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const auto salt = unhex_rfc("000102030405060708090a0b0c");
  const auto info = unhex_rfc("f0f1f2f3f4f5f6f7f8f9");
  const std::string okm =
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
  const SecretKey32 prk = hkdf_extract_sha256(salt, ikm);
  EXPECT_EQ(common::hex_encode(prk.bytes()),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes take one whole 32-byte SHA-256 block and 10 bytes of a second, so the chaining
  // between blocks is covered too.
  std::vector<std::uint8_t> out(42);
  hkdf_expand_sha256(prk, info, out);
  EXPECT_EQ(common::hex_encode(out), okm);
  hkdf_sha256(salt, ikm, info, out);
  EXPECT_EQ(common::hex_encode(out), okm);

  const std::string_view message = "what do ya want for nothing?";
  const std::string mac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(common::hex_encode(hmac_sha256_parts(ascii("Jefe"), {ascii(message)})), mac);
  // Cutting the message after "what " and putting an empty part in the gap must not change the
  // MAC.
  EXPECT_EQ(common::hex_encode(hmac_sha256_parts(
                ascii("Jefe"), {ascii(message.substr(0, 5)), {}, ascii(message.substr(5))})),
            mac);

  Digest32 a{}, b{};
  EXPECT_TRUE(equal_32_constant_time(a, b));
  // The last byte differs, so a comparison that stopped early would still call them equal.
  b[31] = 1;
  EXPECT_FALSE(equal_32_constant_time(a, b));
}

}  // namespace
}  // namespace tamsu::sealfile
