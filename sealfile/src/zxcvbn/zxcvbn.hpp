// A C++ port of the zxcvbn 4.4.2 password strength estimator: pattern
// matching, the search for the most guessable match sequence and the guess
// estimates of each pattern. It works on UTF-16 code units, as the original
// does on JavaScript strings, so that lengths, sequences and positions give
// the same numbers for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamsu::sealfile::zxcvbn {

using Text = std::u16string;

enum class Pattern : std::uint8_t {
  Dictionary,
  Spatial,
  Repeat,
  Sequence,
  Regex,
  Date,
  Bruteforce
};

// In the order of the generated frequency lists.
enum class Dictionary : std::uint8_t {
  Passwords,
  EnglishWikipedia,
  FemaleNames,
  Surnames,
  UsTvAndFilm,
  MaleNames
};

// In the order of the generated adjacency graphs.
enum class Graph : std::uint8_t { Qwerty, Dvorak, Keypad, MacKeypad };

struct Match {
  Pattern pattern = Pattern::Bruteforce;
  std::size_t i = 0;
  std::size_t j = 0;
  Text token;

  // Dictionary matches.
  Text matched_word;
  double rank = 0;
  Dictionary dictionary = Dictionary::Passwords;
  bool reversed = false;
  bool l33t = false;
  // The substitutions the token uses: (l33t character, letter).
  std::vector<std::pair<char16_t, char16_t>> sub;

  // Spatial matches.
  Graph graph = Graph::Qwerty;
  int turns = 0;
  int shifted_count = 0;

  // Repeat matches.
  Text base_token;
  double base_guesses = 0;
  double repeat_count = 0;

  // Sequence matches.
  bool ascending = false;

  // Regex (recent year: the year read) and date matches.
  int year = 0;
  int month = 0;
  int day = 0;
  bool has_separator = false;

  // Set once by estimate_guesses; a match's estimate never changes.
  std::optional<double> guesses;
  double guesses_log10 = 0;
};

struct Analysis {
  double guesses = 1;
  double guesses_log10 = 0;
  std::vector<Match> sequence;
};

// Dates and recent years are judged by their distance from this year.
struct Scoring {
  int reference_year = 2000;
};

// JavaScript's String.prototype.toLowerCase (full Unicode lower-casing).
Text to_lower(const Text& text);

// Every match of every pattern, ordered by start then end.
std::vector<Match> omnimatch(const Text& password, const Scoring& scoring);
Analysis most_guessable_match_sequence(const Text& password, std::vector<Match> matches,
                                       const Scoring& scoring, bool exclude_additive = false);
double estimate_guesses(Match& match, const Text& password, const Scoring& scoring);

// Math.log(n) / Math.log(10), as the original computes it.
double log10_of(double n);
// 0 to 4 from the estimated guesses.
std::uint8_t guesses_to_score(double guesses);

}  // namespace tamsu::sealfile::zxcvbn
