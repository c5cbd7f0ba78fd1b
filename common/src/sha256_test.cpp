#include "tamsu/common/sha256.hpp"

#include <gtest/gtest.h>

#include "tamsu/common/hex.hpp"

namespace tamsu::common {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256(std::string_view())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, ShortHexIsTheDigestsFirstSixteenDigits) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c14");
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string bytes(100'003, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  const auto as_span = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  Sha256Stream stream;
  EXPECT_EQ(stream.tagged_hex(), sha256_tagged_hex(std::string_view()));
  const std::string_view all(bytes);
  for (std::size_t at = 0, size = 1; at < all.size(); at += size, size = size * 3 + 1) {
    stream.update(as_span(all.substr(at, size)));
  }
  EXPECT_EQ(stream.tagged_hex(), sha256_tagged_hex(bytes));
  // Asking does not end it.
  stream.update(as_span("x"));
  EXPECT_EQ(stream.tagged_hex(), sha256_tagged_hex(bytes + "x"));
}

}  // namespace
}  // namespace tamsu::common
