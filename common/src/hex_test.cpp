#include "tamsu/common/hex.hpp"

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

TEST(Hex, EncodesLowerCaseAndRoundTrips) {
  std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_decode("000fa0ff5c").value(), bytes);
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(Hex, RefusesOddLengthUpperCaseAndOtherCharacters) {
  EXPECT_EQ(hex_decode("abc").error().kind, DecodeErrorKind::BadLength);
  auto upper = hex_decode("00AB");
  EXPECT_EQ(upper.error().kind, DecodeErrorKind::BadCharacter);
  EXPECT_EQ(upper.error().position, 2u);
  EXPECT_EQ(hex_decode("0g").error().position, 1u);

  EXPECT_TRUE(is_lower_hex("deadbeef"));
  EXPECT_FALSE(is_lower_hex("DEADBEEF"));
  EXPECT_FALSE(is_lower_hex("abc"));
  EXPECT_FALSE(is_lower_hex(""));
}

}  // namespace
}  // namespace tamsu::common
