#include "text_scan.hpp"

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace tamsu::library::detail {
namespace {

// Every byte value at every place of a block and of the tail after the
// last block, against the byte-by-byte fold.
// Both forms of each pass: this processor's and the portable one.
using Fold = bool (*)(std::string_view, char*);
constexpr Fold kFolds[] = {fold_ascii, fold_ascii_portable};
using Holds = bool (*)(std::string_view, std::string_view);
constexpr Holds kHolds[] = {holds_bytes, holds_bytes_portable};

TEST(TextScan, AsciiFoldMatchesTheByteRuleAndFindsEveryHighByte) {
  for (const Fold fold : kFolds) {
    for (std::size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 63u, 64u, 65u, 97u}) {
      for (std::size_t at = 0; at < size; at += (size > 17 ? 7 : 1)) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(size, 'Q');
          text[at] = static_cast<char>(byte);
          std::string expected = text;
          for (char& c : expected) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
          }
          std::string out(size, '\0');
          EXPECT_EQ(fold(text, out.data()), byte < 0x80) << size << " " << at << " " << byte;
          EXPECT_EQ(out, expected) << size << " " << at << " " << byte;
        }
      }
    }
    EXPECT_TRUE(fold("", nullptr));
  }
}

// Random texts over a few letters, so that near misses abound, against
// std::string_view::find: every needle length up to past the block, the
// haystack at every alignment, finds at the very start and end.
TEST(TextScan, HoldsBytesAgreesWithFind) {
  for (const Holds holds : kHolds) {
    std::mt19937 random(7);
    const std::string letters = "abcab\xC3\xA9";
    const auto draw = [&](std::size_t size) {
      std::string text;
      for (std::size_t i = 0; i < size; ++i) text += letters[random() % letters.size()];
      return text;
    };
    int found = 0;
    for (int round = 0; round < 4000; ++round) {
      const std::string buffer = draw(3 + random() % 300);
      const std::size_t skip = random() % 3;
      const std::string_view haystack = std::string_view(buffer).substr(skip);
      std::string needle = draw(random() % 20);
      if (round % 3 == 0 && !haystack.empty()) {
        // A needle taken from the haystack, often at its ends.
        const std::size_t size = 1 + random() % std::min<std::size_t>(haystack.size(), 20);
        const std::size_t from = round % 2 == 0 ? (random() % 2 == 0 ? 0 : haystack.size() - size)
                                                : random() % (haystack.size() - size + 1);
        needle = std::string(haystack.substr(from, size));
      }
      const bool expected = haystack.find(needle) != std::string_view::npos;
      found += expected ? 1 : 0;
      ASSERT_EQ(holds(haystack, needle), expected) << haystack << " / " << needle;
    }
    EXPECT_GT(found, 1000);
    EXPECT_LT(found, 3900);  // and near misses too
  }
}

// The fold kept past the caches against the portable one: long texts (the
// streamed form starts at 1,024 bytes), every start of the output within a
// block, a high byte before, inside and after the streamed blocks.
TEST(TextScan, KeptFoldMatchesThePortableFold) {
  std::mt19937 random(11);
  const std::string letters = "aZqM .\n";
  for (std::size_t size : {1000u, 1024u, 1025u, 1087u, 4099u}) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += letters[random() % letters.size()];
    for (const std::size_t high : {std::string::npos, std::size_t{3}, size / 2, size - 2}) {
      std::string input = text;
      if (high != std::string::npos) input[high] = '\xC3';
      std::string expected(size, '\0');
      const bool ascii = fold_ascii_portable(input, expected.data());
      for (std::size_t offset = 0; offset < 33; ++offset) {
        std::string out(size + 64, '#');
        EXPECT_EQ(fold_ascii_kept(input, out.data() + offset), ascii) << size << " " << offset;
        EXPECT_EQ(out.substr(offset, size), expected) << size << " " << offset << " " << high;
        EXPECT_EQ(out.substr(0, offset), std::string(offset, '#'));
        EXPECT_EQ(out.substr(offset + size), std::string(64 - offset, '#'));
      }
    }
  }
}

// The test in a text's fold, made in the text itself, against a find in
// the fold: mixed-case texts, needles drawn from the fold, near misses.
TEST(TextScan, HoldsInAsciiFoldAgreesWithFindInTheFold) {
  if (!holds_in_ascii_fold("A", "a")) GTEST_SKIP() << "no AVX2: the caller tests the fold";
  std::mt19937 random(5);
  const std::string letters = "aAbBcC\xC3\xA9";
  int found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (std::size_t i = 3 + random() % 300; i > 0; --i) text += letters[random() % letters.size()];
    std::string folded(text.size(), '\0');
    (void)fold_ascii_portable(text, folded.data());
    std::string needle;
    if (round % 2 == 0) {
      const std::size_t size = 1 + random() % std::min<std::size_t>(folded.size(), 40);
      const std::size_t from =
          round % 4 == 0 ? folded.size() - size : random() % (folded.size() - size + 1);
      needle = folded.substr(from, size);
    } else {
      for (std::size_t i = random() % 8; i > 0; --i) needle += "abc\xC3\xA9"[random() % 5];
    }
    const bool expected = folded.find(needle) != std::string::npos;
    found += expected ? 1 : 0;
    ASSERT_EQ(holds_in_ascii_fold(text, needle), std::optional<bool>(expected))
        << text << " / " << needle;
  }
  EXPECT_GT(found, 2000);
  EXPECT_LT(found, 3900);
}

}  // namespace
}  // namespace tamsu::library::detail
