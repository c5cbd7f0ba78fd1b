#include "tamsu/common/utf8.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsu::common {
namespace {

// U+FFFD written out, so an expectation reads like the text it stands for.
std::string fffd(int times = 1) {
  std::string out;
  for (int k = 0; k < times; ++k) out += kReplacementUtf8;
  return out;
}

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
  std::string lossy;  // the replacement under the maximal-subpart rule
};

// Every kind of ill-formed input, with the replacement the WHATWG decoder
// (and Unicode's recommended practice) gives for it.
const std::vector<Utf8Case>& cases() {
  static const std::vector<Utf8Case> table = {
      {"empty", "", true, ""},
      {"ascii", "plain text", true, "plain text"},
      {"two bytes", "caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      // Overlong forms: the lead cannot take that second byte, so each
      // byte is its own ill-formed part.
      {"overlong slash in two", "\xC0\xAF", false, fffd(2)},
      {"overlong in two, C1", "\xC1\xBF", false, fffd(2)},
      {"overlong in three", "\xE0\x80\xAF", false, fffd(3)},
      {"overlong in three, top", "\xE0\x9F\xBF", false, fffd(3)},
      {"overlong in four", "\xF0\x80\x80\xAF", false, fffd(4)},
      {"overlong in four, top", "\xF0\x8F\xBF\xBF", false, fffd(4)},
      // UTF-16 surrogates written as UTF-8.
      {"high surrogate", "\xED\xA0\x80", false, fffd(3)},
      {"low surrogate", "\xED\xBF\xBF", false, fffd(3)},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, fffd(6)},
      // Above U+10FFFF, and leads that no longer exist.
      {"just above the largest", "\xF4\x90\x80\x80", false, fffd(4)},
      {"F5 lead", "\xF5\x80\x80\x80", false, fffd(4)},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false, fffd(5)},
      {"FE and FF", "\xFE\xFF", false, fffd(2)},
      // Truncated sequences: the part that could still have been completed
      // is one replacement.
      {"cut four-byte at end", "\xF0\x9F\x98", false, fffd()},
      {"cut three-byte at end", "\xE2\x82", false, fffd()},
      {"cut two-byte at end", "\xC3", false, fffd()},
      {"cut four-byte inside", "a\xF0\x9F\x98z", false, "a" + fffd() + "z"},
      {"cut then whole", "\xF0\x9F\x98\xF0\x9F\x98\x80", false, fffd() + "\xF0\x9F\x98\x80"},
      {"lone continuations", "\x80\xBF\x80", false, fffd(3)},
      // Unicode's own example (chapter 3, "U+FFFD Substitution of Maximal
      // Subparts").
      {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + fffd(3) + "b" + fffd() + "c" + fffd(2) + "d"},
      {"ascii after a bad byte stays",
       "12345678\xC0"
       "12345678",
       false, "12345678" + fffd() + "12345678"},
  };
  return table;
}

TEST(Utf8, ValidityAndLossyDecodingFollowTheMaximalSubpartRule) {
  for (const Utf8Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(check_utf8(c.bytes).has_value(), !c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // The lossy form is always well-formed and stays as it is.
    EXPECT_TRUE(is_valid_utf8(c.lossy));
    EXPECT_EQ(utf8_lossy(c.lossy), c.lossy);
  }
}

TEST(Utf8, DecodingStepsGiveCodePointsAndPartLengths) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82z";
  std::vector<Utf8Step> steps;
  for (std::size_t at = 0; at < text.size(); at += steps.back().length) {
    steps.push_back(decode_utf8_at(text, at));
  }
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].code_point, U'a');
  EXPECT_EQ(steps[1].code_point, U'\u00E9');
  EXPECT_EQ(steps[2].code_point, U'\U0001F600');
  EXPECT_FALSE(steps[3].valid);
  EXPECT_FALSE(steps[3].truncated);  // broken by 'z', not by the end
  EXPECT_EQ(steps[3].code_point, kReplacementCharacter);
  EXPECT_EQ(steps[3].length, 2u);
  EXPECT_EQ(steps[4].code_point, U'z');
  EXPECT_TRUE(decode_utf8_at("\xE2\x82", 0).truncated);
}

TEST(Utf8, CheckTellsWhereTheTextStopsBeingUtf8) {
  EXPECT_EQ(check_utf8("ok \xC3\xA9"), std::nullopt);
  EXPECT_EQ(check_utf8("ab\xC3"), (Utf8Error{2, std::nullopt}));
  EXPECT_EQ(check_utf8("ab\xC0x"), (Utf8Error{2, 1}));
  EXPECT_EQ(check_utf8("a\xF0\x9F\x41"), (Utf8Error{1, 2}));
  EXPECT_EQ(check_utf8("a\xED\xA0\x80"), (Utf8Error{1, 1}));
}

TEST(Utf8, EncodingRoundTripsAtEveryLengthBoundary) {
  for (char32_t c : {U'\x00', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000',
                     U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string bytes;
    append_utf8(bytes, c);
    const Utf8Step step = decode_utf8_at(bytes, 0);
    EXPECT_TRUE(step.valid) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(step.code_point, c);
    EXPECT_EQ(step.length, bytes.size());
  }
}

TEST(Utf8, Utf16FormUsesTheSameReplacements) {
  const std::string bytes = "a\xF0\x9F\x98\x80\xC0\xAF\xE2\x82";
  std::u16string units(bytes.size(), u'\0');
  units.resize(utf8_to_utf16_lossy(bytes, units));
  EXPECT_EQ(units, u"a\U0001F600\uFFFD\uFFFD\uFFFD");
}

TEST(Utf8, CharacterCountsAndPrefixesCountIllFormedPartsAsOne) {
  const std::string text =
      "a\xC3\xA9\xF0\x9F\x98\x80\xC0"
      "b";
  EXPECT_EQ(utf8_length(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xF0\x9F\x98\x80\xC0");
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_prefix("\xF0\x9F", 1), "\xF0\x9F");
}

TEST(Utf8, TrimmingRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x y\xC2\xA0\t"), "x y");
  EXPECT_EQ(trim_white_space("x\xE2\x80\x83"), "x");              // U+2003 em space
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is no space
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_EQ(trim_white_space("\xA0"), "\xA0");  // a cut U+00A0 is not white space
  EXPECT_EQ(trim_white_space_start(" x "), "x ");
  EXPECT_EQ(trim_white_space_end("\xE3\x80\x80x\xE3\x80\x80"), "\xE3\x80\x80x");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
}

}  // namespace
}  // namespace tamsu::common

namespace tamsu::common {
namespace {

TEST(EchoedText, ShowsOutsideTextShortAndOnOneLine) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"tamsu-17", "tamsu-17"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x7f", "\\u{1b}[2J\\u{7f}"},
      {"caf\xc3", "caf\xef\xbf\xbd"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "\u2026 (121 bytes)"},
      // An escape counts as the characters it shows.
      {std::string(118, 'x') + "\n\n", std::string(118, 'x') + "\\n\u2026 (120 bytes)"},
      {std::string(1048576, '\n'),
       [] {
         std::string out;
         for (int i = 0; i < 60; ++i) out += "\\n";
         return out + "\u2026 (1048576 bytes)";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(echoed_text(c.given), c.shown);
  // However it is made of, the echo stays small.
  EXPECT_LT(echoed_text(std::string(1048576, '\x01')).size(), 200u);
  std::string wide;
  for (int i = 0; i < 300000; ++i) wide += "\xf0\x9f\x98\x80";
  EXPECT_LT(echoed_text(wide).size(), 120u * 4 + 32);
}

TEST(CappedText, CutsAtACharactersStartWithTheSize) {
  EXPECT_EQ(capped_text("short", 100), "short");
  const std::string capped = capped_text(std::string(1048576, 'a'), 100);
  EXPECT_LE(capped.size(), 100u);
  EXPECT_EQ(capped, std::string(68, 'a') + "\u2026 (1048576 bytes)");
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  const std::string cut = capped_text(accents, 100);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_LE(cut.size(), 100u);
}

}  // namespace
}  // namespace tamsu::common
