/*
 * Checks the number and word readers at their limits and with malformed text, comparing the exact
 * error as well as the value.
 */
#include "text_parse.hpp"

#include <gtest/gtest.h>

namespace tamsu::audio::detail {
namespace {

TEST(TextParse, UnsignedNumbers) {
  struct Case {
    std::string text;
    std::expected<std::uint32_t, IntParseError> value;
  };
  // 4294967295 is the largest 32-bit value, so one more must report TooLarge and not wrap to 0. A
  // lone or doubled plus counts as a bad digit, not as empty text.
  const std::vector<Case> cases = {
      {"0", 0U},
      {"+42", 42U},
      {"007", 7U},
      {"4294967295", 4294967295U},
      {"", std::unexpected(IntParseError::Empty)},
      {"+", std::unexpected(IntParseError::InvalidDigit)},
      {"-1", std::unexpected(IntParseError::InvalidDigit)},
      {"++1", std::unexpected(IntParseError::InvalidDigit)},
      {" 1", std::unexpected(IntParseError::InvalidDigit)},
      {"12a", std::unexpected(IntParseError::InvalidDigit)},
      {"4294967296", std::unexpected(IntParseError::TooLarge)},
      {"99999999999", std::unexpected(IntParseError::TooLarge)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_u32(c.text), c.value) << c.text;
  // The same boundary for the narrower and the wider type: the maximum parses, one above it fails.
  EXPECT_EQ(parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536"), std::unexpected(IntParseError::TooLarge));
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::unexpected(IntParseError::TooLarge));
}

TEST(TextParse, Floats) {
  EXPECT_EQ(parse_f32("150"), 150.0F);
  EXPECT_EQ(parse_f32("+1.5"), 1.5F);
  EXPECT_EQ(parse_f32("-0.25"), -0.25F);
  for (const char* bad : {"", "+", "1.5x", " 1", "1 ", "++1", "%"}) {
    EXPECT_EQ(parse_f32(bad), std::nullopt) << bad;
  }
}

TEST(TextParse, Words) {
  EXPECT_EQ(split_words("  1\tsink  x \n"), (std::vector<std::string_view>{"1", "sink", "x"}));
  // The bytes of Ä must survive, as only ASCII letters are lowered.
  EXPECT_EQ(ascii_lower("Ä SPEAKER"), "Ä speaker");
}

}  // namespace
}  // namespace tamsu::audio::detail
