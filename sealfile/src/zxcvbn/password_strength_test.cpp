/*
 * Checks the password strength estimator from the outside: each test passes text to
 * estimate_password_strength and compares the score, warning and guess count it returns. One table
 * pins whole results, while the other tests cover empty text, the reference year, the warning
 * texts and unusual input. The tests share no state, so they can run in any order.
 */
#include "tamsu/sealfile/password_strength.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tamsu::sealfile {
namespace {

struct StrengthCase {
  const char* password;
  // From 0 to 4, cut by guess count: 10^4.206 is about 16,075 guesses, above 1,005 but below
  // 1,000,005, so "hunter2hunter2" scores 1.
  int score;
  StrengthWarning warning;
  double guesses_log10;
};

// Outcomes of the zxcvbn 4.4.2 package for the same inputs.
TEST(PasswordStrength, KnownOutcomes) {
  // A one-match result is the match's guesses plus 1. "password" gives log10(3), from rank 2;
  // reversing it doubles the rank, so "drowssap" gives log10(5); two substitutions double it
  // twice, so "p@ssw0rd" gives log10(9).
  const StrengthCase cases[] = {
      {"password", 0, StrengthWarning::TopTenPassword, 0.4771212547196623},
      {"correcthorsebatterystaple", 4, StrengthWarning::None, 14.436957851029574},
      {"qwerty", 0, StrengthWarning::TopTenPassword, 0.6989700043360187},
      {"1q2w3e4r", 0, StrengthWarning::VeryCommonPassword, 2.2855573090077734},
      {"Tr0ub4dour&3", 2, StrengthWarning::None, 7.280077322611945},
      {"aaaaaa", 0, StrengthWarning::RepeatedCharacters, 1.8633228601204557},
      {"abcabcabc", 0, StrengthWarning::RepeatedPatterns, 1.6020599913279623},
      {"jennifer", 0, StrengthWarning::NamesByThemselves, 0.8450980400142567},
      {"drowssap", 0, StrengthWarning::SimilarToCommonPassword, 0.6989700043360187},
      {"p@ssw0rd", 0, StrengthWarning::SimilarToCommonPassword, 0.9542425094393249},
      {"zxcvbnm,./", 1, StrengthWarning::StraightRowsOfKeys, 3.5898379431474594},
      {"abcdefg", 0, StrengthWarning::Sequences, 1.462397997898956},
      {"hunter2hunter2", 1, StrengthWarning::RepeatedPatterns, 4.206150981596259},
      {"john smith", 2, StrengthWarning::None, 7.000434077479318},
  };
  for (const StrengthCase& c : cases) {
    PasswordStrength got = estimate_password_strength(c.password);
    EXPECT_EQ(got.score, c.score) << c.password;
    EXPECT_EQ(got.warning, c.warning) << c.password;
    // The tolerance is relative because pow and log may differ in the last bits between C
    // libraries; the small constant keeps it above zero for an expected value of 0.
    EXPECT_NEAR(got.guesses_log10, c.guesses_log10, 1e-9 * c.guesses_log10 + 1e-12) << c.password;
  }
}

TEST(PasswordStrength, EmptyPassphraseScoresZeroWithoutWarning) {
  PasswordStrength got = estimate_password_strength("");
  EXPECT_EQ(got.score, 0);
  // The match search returns early on empty text with its default of 1 guess.
  EXPECT_EQ(got.guesses, 1);
  EXPECT_EQ(got.warning, StrengthWarning::None);
}

// Dates and years are judged against a reference year the caller may fix.
TEST(PasswordStrength, DatesDependOnTheReferenceYear) {
  PasswordStrength near = estimate_password_strength("12/25/1991", {.reference_year = 1995});
  PasswordStrength far = estimate_password_strength("12/25/1991", {.reference_year = 2041});
  EXPECT_EQ(near.warning, StrengthWarning::Dates);
  // 20 years minimum space, 365 days, 4 separators: 29200 guesses.
  EXPECT_DOUBLE_EQ(near.guesses, 29200 + 1);
  // The distance of 50 years exceeds the minimum of 20, so it is used as it is: 73,000 guesses,
  // plus 1.
  EXPECT_DOUBLE_EQ(far.guesses, 50 * 365 * 4 + 1);
  PasswordStrength year = estimate_password_strength("1987", {.reference_year = 2024});
  EXPECT_EQ(year.warning, StrengthWarning::RecentYears);
  // A lone year costs only its distance, 2024 - 1987 = 37, with no factor for days.
  EXPECT_DOUBLE_EQ(year.guesses, 37 + 1);
}

TEST(PasswordStrength, WarningTextsAreTheFourteenKnownOnes) {
  std::set<std::string> texts;
  // CommonNames must stay the last enumerator, or later warnings go unchecked.
  for (int w = 1; w <= static_cast<int>(StrengthWarning::CommonNames); ++w) {
    std::string text(strength_warning_text(static_cast<StrengthWarning>(w)));
    EXPECT_TRUE(text.ends_with(".")) << text;
    texts.insert(text);
  }
  // The set drops duplicates, so this also proves that no two warnings share a text.
  EXPECT_EQ(texts.size(), 14u);
  EXPECT_EQ(strength_warning_text(StrengthWarning::None), "");
  EXPECT_EQ(strength_warning_text(StrengthWarning::RepeatedCharacters),
            "Repeats like \"aaa\" are easy to guess.");
}

TEST(PasswordStrength, OddInputIsHandled) {
  // Invalid UTF-8, surrogate pairs, line terminators and a long input.
  EXPECT_LE(estimate_password_strength("\xff\xfe\xfd").score, 4);
  // Each emoji is two UTF-16 units, so the repeated unit is a pair, not a single character.
  EXPECT_EQ(estimate_password_strength("😀😀😀😀😀😀").warning, StrengthWarning::RepeatedPatterns);
  EXPECT_LE(estimate_password_strength("a\nb\na\nb\n").score, 4);
  EXPECT_EQ(estimate_password_strength(std::string(100, 'x') + "correct horse battery").score, 4);
}

}  // namespace
}  // namespace tamsu::sealfile
