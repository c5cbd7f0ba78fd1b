/*
 * Turns a passphrase into a guess count, a score and one warning for the user. The text is
 * converted to UTF-16, omnimatch lists the guessable parts, and most_guessable_match_sequence
 * picks the sequence that the guess count rests on. The score follows from that count, and the
 * warning from the score together with the longest match of the sequence. One reference year is
 * fixed per call and shared by matching and scoring.
 */
#include <ctime>

#include "tamsu/common/utf8.hpp"
#include "tamsu/sealfile/password_strength.hpp"
#include "zxcvbn/zxcvbn.hpp"

namespace tamsu::sealfile {
namespace {

using zxcvbn::Dictionary;
using zxcvbn::Match;
using zxcvbn::Pattern;

// tm_year counts from 1900. localtime_r fills the local struct, so no static buffer is shared
// between threads.
int current_local_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

zxcvbn::Text utf16_of(std::string_view utf8) {
  // One UTF-16 unit per UTF-8 byte is enough room, since a 4-byte character needs 2 units and
  // shorter ones need 1. The text is then cut to the count written.
  zxcvbn::Text text(utf8.size(), u'\0');
  text.resize(common::utf8_to_utf16_lossy(utf8, text));
  return text;
}

StrengthWarning dictionary_warning(const Match& match, bool is_sole_match) {
  switch (match.dictionary) {
    case Dictionary::Passwords:
      // The rank speaks for the password only when the plain word is the whole sequence: rank 10
      // is top ten, 11 is top hundred, 101 is very common. Reversed or l33t forms, and words among
      // other matches, fall through to the guess test.
      if (is_sole_match && !match.l33t && !match.reversed) {
        if (match.rank <= 10) return StrengthWarning::TopTenPassword;
        if (match.rank <= 100) return StrengthWarning::TopHundredPassword;
        return StrengthWarning::VeryCommonPassword;
      }
      // The limit of 4 is a power of ten: up to 10,000 guesses.
      if (match.guesses_log10 <= 4) return StrengthWarning::SimilarToCommonPassword;
      return StrengthWarning::None;
    case Dictionary::EnglishWikipedia:
      return is_sole_match ? StrengthWarning::WordByItself : StrengthWarning::None;
    case Dictionary::Surnames:
    case Dictionary::MaleNames:
    case Dictionary::FemaleNames:
      return is_sole_match ? StrengthWarning::NamesByThemselves : StrengthWarning::CommonNames;
    case Dictionary::UsTvAndFilm:
      return StrengthWarning::None;
  }
  return StrengthWarning::None;
}

StrengthWarning match_warning(const Match& match, bool is_sole_match) {
  switch (match.pattern) {
    case Pattern::Dictionary:
      return dictionary_warning(match, is_sole_match);
    case Pattern::Spatial:
      // The first step of a keyboard pattern already counts as a turn, so a single turn means one
      // straight line.
      return match.turns == 1 ? StrengthWarning::StraightRowsOfKeys
                              : StrengthWarning::ShortKeyboardPatterns;
    case Pattern::Repeat:
      // A unit of one character is the "aaa" kind; a longer one is the "abcabc" kind.
      return match.base_token.size() == 1 ? StrengthWarning::RepeatedCharacters
                                          : StrengthWarning::RepeatedPatterns;
    case Pattern::Sequence:
      return StrengthWarning::Sequences;
    case Pattern::Regex:
      return StrengthWarning::RecentYears;
    case Pattern::Date:
      return StrengthWarning::Dates;
    case Pattern::Bruteforce:
      return StrengthWarning::None;
  }
  return StrengthWarning::None;
}

// The feedback speaks about the longest match (the first of equally long).
StrengthWarning feedback_warning(std::uint8_t score, const std::vector<Match>& sequence) {
  // Scores of 3 and above get no warning, and an empty sequence has no match to speak about.
  if (sequence.empty() || score > 2) return StrengthWarning::None;
  const Match* longest = &sequence[0];
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    // The strict comparison keeps the earlier match when two are equally long.
    if (sequence[k].token.size() > longest->token.size()) longest = &sequence[k];
  }
  return match_warning(*longest, sequence.size() == 1);
}

}  // namespace

PasswordStrength estimate_password_strength(std::string_view passphrase,
                                            const StrengthOptions& options) {
  zxcvbn::Scoring scoring;
  // A reference year of 0 stands for the current local year; passing a fixed one makes the result
  // independent of the clock.
  scoring.reference_year =
      options.reference_year != 0 ? options.reference_year : current_local_year();
  zxcvbn::Text password = utf16_of(passphrase);
  // omnimatch needs the scoring too, because a repeated unit is itself scored while matches are
  // being collected.
  zxcvbn::Analysis analysis = zxcvbn::most_guessable_match_sequence(
      password, zxcvbn::omnimatch(password, scoring), scoring);
  PasswordStrength result;
  result.guesses = analysis.guesses;
  result.guesses_log10 = analysis.guesses_log10;
  result.score = zxcvbn::guesses_to_score(analysis.guesses);
  result.warning = feedback_warning(result.score, analysis.sequence);
  return result;
}

// The views point at string literals, so they stay valid for the whole run of the program.
// StrengthWarning::None gives an empty text.
std::string_view strength_warning_text(StrengthWarning warning) {
  switch (warning) {
    case StrengthWarning::None:
      return "";
    case StrengthWarning::StraightRowsOfKeys:
      return "Straight rows of keys are easy to guess.";
    case StrengthWarning::ShortKeyboardPatterns:
      return "Short keyboard patterns are easy to guess.";
    case StrengthWarning::RepeatedCharacters:
      return "Repeats like \"aaa\" are easy to guess.";
    case StrengthWarning::RepeatedPatterns:
      return "Repeats like \"abcabcabc\" are only slightly harder to guess than \"abc\".";
    case StrengthWarning::TopTenPassword:
      return "This is a top-10 common password.";
    case StrengthWarning::TopHundredPassword:
      return "This is a top-100 common password.";
    case StrengthWarning::VeryCommonPassword:
      return "This is a very common password.";
    case StrengthWarning::SimilarToCommonPassword:
      return "This is similar to a commonly used password.";
    case StrengthWarning::Sequences:
      return "Sequences like abc or 6543 are easy to guess.";
    case StrengthWarning::RecentYears:
      return "Recent years are easy to guess.";
    case StrengthWarning::WordByItself:
      return "A word by itself is easy to guess.";
    case StrengthWarning::Dates:
      return "Dates are often easy to guess.";
    case StrengthWarning::NamesByThemselves:
      return "Names and surnames by themselves are easy to guess.";
    case StrengthWarning::CommonNames:
      return "Common names and surnames are easy to guess.";
  }
  return "";
}

}  // namespace tamsu::sealfile
