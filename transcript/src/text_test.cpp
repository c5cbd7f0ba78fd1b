#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tamsu/transcript/transcript.hpp>

namespace tamsu::transcript {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(NormalizeWord, StripsOuterPunctuationAndLowerCases) {
  const std::vector<TextCase> cases = {
      {"Don't,", "don't"},
      {"(well-known)", "well-known"},
      {"\u00BFQu\u00E9?", "qu\u00E9"},
      {"\u2026", ""},
      {"...", ""},
      {"", ""},
      {" \t Hello!\u00A0\u3000", "hello"},
      // Capital sigma at the end of the word takes the final form, also when
      // punctuation followed it.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u039F\u0394\u039F\u03A3.", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C2"},
      // Full mapping: one character may become two (I with dot above).
      {"\u0130stanbul", "i\u0307stanbul"},
      // Numeric categories count as alphanumeric: Nd, No.
      {"(\u0663\u0664)", "\u0663\u0664"},
      {"\u00BD!", "\u00BD"},
      // Ill-formed bytes are neither letters nor dropped inside a word.
      {"\xff"
       "AB\xfe",
       "ab"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_word(c.input), c.expected) << c.input;
  }
}

TEST(AlignmentKey, KeepsOnlyAlphanumericsLowerCasedOneByOne) {
  const std::vector<TextCase> cases = {
      {"Don't,", "dont"},
      {"...", ""},
      {"well-KNOWN", "wellknown"},
      // No context rule: every sigma maps to the medial form.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
      {"\u0130", "i\u0307"},
      {"a\xff"
       "b",
       "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alignment_key(c.input), c.expected) << c.input;
  }
}

TEST(SplitWords, SplitsAtUnicodeWhiteSpaceOnly) {
  struct SplitCase {
    std::string input;
    std::vector<std::string> expected;
  };
  const std::vector<SplitCase> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"\u00A0\u202F\u3000", {}},
      {"one", {"one"}},
      {"  one  two ", {"one", "two"}},
      {"a\u0085b\u1680c\u2000d\u200Ae\u2028f\u2029g\u205Fh\vi\fj\rk",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // A zero-width space is not White_Space.
      {"x\u200By z", {"x\u200By", "z"}},
      {"a\xff b", {"a\xff", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.input), c.expected) << c.input;
  }
}

TEST(TextConventions, WhiteSpaceAndAlphanumericClasses) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'a', U'_', U'\u200B', U'\u180E', U'\uFEFF'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // ASCII letters and digits, Alphabetic (Greek, CJK, a Roman numeral, a
  // combining vowel sign), and Nd/Nl/No.
  for (char32_t c : {U'a', U'Z', U'7', U'\u03A9', U'\u4E2D', U'\u2160', U'\u0BBE', U'\u0663',
                     U'\u00BD', U'\u2460'}) {
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {U'_', U'\'', U'-', U'\u2026', U'\u00BF', U'\u0301', U' '}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(TextConventions, TrimAndLowerCase) {
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00A0"), "a b");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  // The root locale decides, not the process locale: I stays i.
  EXPECT_EQ(lower_case("IRMA \u0130\u03A3"), "irma i\u0307\u03C2");
  EXPECT_EQ(lower_case("\u1E9E"), "\u00DF");
}

// Offsets found in the lower-cased text lead back to the same characters of
// the text as given, whatever the folding did to the byte lengths before
// and inside them.
TEST(TextConventions, LowerCasedOffsetsMapBack) {
  const std::string text = "\u0130\u0130 x \u1E9E\u1E9EA \u0130stanbul STRA\u1E9EE";
  const LowerCasedText lowered = lower_case_mapped(text);
  EXPECT_EQ(lowered.text, lower_case(text));
  struct Case {
    const char* find;
    const char* original;
  };
  const Case cases[] = {
      {"x", "x"},
      {"\u00DF\u00DFa", "\u1E9E\u1E9EA"},
      {"i\u0307stanbul", "\u0130stanbul"},
      {"stanbul", "stanbul"},
      {"\u0307stan", "\u0130stan"},
      {"stra\u00DFe", "STRA\u1E9EE"},
      {"i", "\u0130"},
  };
  for (const Case& c : cases) {
    const std::size_t at = lowered.text.find(c.find);
    ASSERT_NE(at, std::string::npos) << c.find;
    const std::size_t begin = lowered.original_begin(at);
    const std::size_t end = lowered.original_end(at + std::string_view(c.find).size());
    EXPECT_EQ(text.substr(begin, end - begin), c.original) << c.find;
  }
  EXPECT_TRUE(lower_case_mapped("plain ascii \u00C9T\u00C9").resized.empty());
}

}  // namespace
}  // namespace tamsu::transcript
