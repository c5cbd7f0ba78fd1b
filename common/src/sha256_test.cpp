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

}  // namespace
}  // namespace tamsu::common
