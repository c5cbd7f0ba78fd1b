// How hard a passphrase is to guess: a port of the zxcvbn 4.4.2 estimator
// (dictionaries of common passwords, words and names, also reversed and with
// l33t substitutions; keyboard patterns; repeats; sequences; recent years;
// dates), giving its score from 0 to 4 and the warning of its feedback.
// No user-specific words take part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsu::sealfile {

enum class StrengthWarning : std::uint8_t {
  None,
  StraightRowsOfKeys,
  ShortKeyboardPatterns,
  RepeatedCharacters,
  RepeatedPatterns,
  TopTenPassword,
  TopHundredPassword,
  VeryCommonPassword,
  SimilarToCommonPassword,
  Sequences,
  RecentYears,
  WordByItself,
  Dates,
  NamesByThemselves,
  CommonNames,
};

struct PasswordStrength {
  // 0 (too guessable) to 4 (very unguessable).
  std::uint8_t score = 0;
  double guesses = 1;
  double guesses_log10 = 0;
  // None for scores above 2, for the empty passphrase and where the
  // estimator has nothing to say.
  StrengthWarning warning = StrengthWarning::None;
};

struct StrengthOptions {
  // Dates and recent years count as guessable by their distance from this
  // year; 0 takes the current local year.
  int reference_year = 0;
};

// The passphrase is UTF-8; invalid sequences count as U+FFFD.
PasswordStrength estimate_password_strength(std::string_view passphrase,
                                            const StrengthOptions& options = {});

// "Straight rows of keys are easy to guess." and the others; empty for None.
std::string_view strength_warning_text(StrengthWarning warning);

}  // namespace tamsu::sealfile
