/*
 * Checks the standard padded codec and the URL-safe unpadded one against fixed texts. Known pairs
 * and a run over all 256 byte values go through encode and decode and must come back unchanged.
 * Malformed texts must be refused with an exact error kind, and for the padded decoder an exact
 * position too.
 */
#include "tamsu/common/base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

std::string to_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().text;
    EXPECT_EQ(to_string(*decoded), plain);
  }
}

TEST(Base64, AllByteValuesUseBothHighCharacters) {
  std::vector<std::uint8_t> bytes;
  // 256 bytes are 85 groups of three plus one byte, so the padded text ends in "==" and the search
  // for "=" below has something to catch.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  std::string text = base64_encode(bytes);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64_decode(text).value(), bytes);

  std::string url = base64url_encode_unpadded(bytes);
  EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base64url_decode_unpadded(url).value(), bytes);
}

TEST(Base64, RefusesWhatNoEncoderWrites) {
  struct Case {
    const char* text;
    DecodeErrorKind kind;
    std::size_t position;
  };
  // For BadLength the position is the length of the text; for the other kinds it is the index of
  // the first offending character. In "Zh==" the "h" is 33, binary 100001, and its low four bits
  // belong to no byte.
  const Case cases[] = {
      {"Zg", DecodeErrorKind::BadLength, 2},  // padding left off
      {"Zg=", DecodeErrorKind::BadLength, 3},
      {"Zh==", DecodeErrorKind::NonCanonical, 1},    // unused bits of "h" set
      {"Zm9=", DecodeErrorKind::NonCanonical, 2},    // unused bits of "9" set
      {"Z===", DecodeErrorKind::BadPadding, 1},      // three pads
      {"Zg==Zg==", DecodeErrorKind::BadPadding, 2},  // padding inside the text
      {"Z=g=", DecodeErrorKind::BadPadding, 1},
      {"Zm9v\n", DecodeErrorKind::BadLength, 5},
      {"Zm 9", DecodeErrorKind::BadCharacter, 2},
      {"Zm-_", DecodeErrorKind::BadCharacter, 2},  // URL-safe alphabet
      {"====", DecodeErrorKind::BadPadding, 0},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.text << ": " << decoded.error().text;
    EXPECT_EQ(decoded.error().position, c.position) << c.text;
    EXPECT_FALSE(decoded.error().text.empty());
  }
}

TEST(Base64Url, TokenShapeAndStrictDecoding) {
  std::vector<std::uint8_t> key(32, 0xFB);
  std::string token = base64url_encode_unpadded(key);
  // Ten groups of three bytes give 40 characters and the last two bytes give 3.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find('='), std::string::npos);

  EXPECT_EQ(to_string(base64url_decode_unpadded("Zm9vYg").value()), "foob");
  EXPECT_EQ(base64url_decode_unpadded("Zm9vYg==").error().kind, DecodeErrorKind::BadPadding);
  EXPECT_EQ(base64url_decode_unpadded("Zh").error().kind, DecodeErrorKind::NonCanonical);
  // Five characters leave one over, whose 6 bits cannot fill a byte.
  EXPECT_EQ(base64url_decode_unpadded("Zm9vY").error().kind, DecodeErrorKind::BadLength);
  EXPECT_EQ(base64url_decode_unpadded("Zm+/").error().kind, DecodeErrorKind::BadCharacter);
}

}  // namespace
}  // namespace tamsu::common
