#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "zxcvbn/data.hpp"
#include "zxcvbn/zxcvbn.hpp"

namespace tamsu::sealfile::zxcvbn {
namespace {

constexpr double kBruteforceCardinality = 10;
constexpr double kMinGuessesBeforeGrowingSequence = 10000;
constexpr double kMinSubmatchGuessesSingleChar = 10;
constexpr double kMinSubmatchGuessesMultiChar = 50;
constexpr double kMinYearSpace = 20;

// The arithmetic below is the original's, operation for operation, so the
// floating-point results agree to the last bit wherever the C library's pow
// and log agree with the JavaScript engine's.
double n_choose_k(double n, double k) {
  if (k > n) return 0;
  if (k == 0) return 1;
  double r = 1;
  for (double d = 1; d <= k; ++d) {
    r *= n;
    r /= d;
    n -= 1;
  }
  return r;
}

double factorial(double n) {
  if (n < 2) return 1;
  double f = 1;
  for (double i = 2; i <= n; ++i) f *= i;
  return f;
}

struct GraphShape {
  double starting_positions = 0;
  double average_degree = 0;
};

GraphShape shape_of(const AdjacencyGraph& graph) {
  double degree = 0;
  for (std::size_t k = 0; k < graph.size; ++k) {
    for (std::size_t n = 0; n < graph.keys[k].degree_slots; ++n) {
      if (graph.keys[k].neighbours[n] != nullptr) degree += 1;
    }
  }
  return GraphShape{static_cast<double>(graph.size), degree / static_cast<double>(graph.size)};
}

const GraphShape& keyboard_shape() {
  static const GraphShape shape =
      shape_of(kAdjacencyGraphs[static_cast<std::size_t>(Graph::Qwerty)]);
  return shape;
}
const GraphShape& keypad_shape() {
  static const GraphShape shape =
      shape_of(kAdjacencyGraphs[static_cast<std::size_t>(Graph::Keypad)]);
  return shape;
}

bool is_upper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool is_lower(char16_t c) { return c >= u'a' && c <= u'z'; }

double bruteforce_guesses(std::size_t length) {
  double guesses = std::pow(kBruteforceCardinality, static_cast<double>(length));
  if (std::isinf(guesses)) guesses = DBL_MAX;
  // One more than the smallest submatch estimate, so that any other pattern
  // over the same span wins.
  double min_guesses =
      length == 1 ? kMinSubmatchGuessesSingleChar + 1 : kMinSubmatchGuessesMultiChar + 1;
  return std::max(guesses, min_guesses);
}

double repeat_guesses(const Match& match) { return match.base_guesses * match.repeat_count; }

double sequence_guesses(const Match& match) {
  char16_t first = match.token.empty() ? u'\0' : match.token[0];
  double base_guesses;
  if (first == u'a' || first == u'A' || first == u'z' || first == u'Z' || first == u'0' ||
      first == u'1' || first == u'9') {
    base_guesses = 4;  // obvious starting points
  } else if (first >= u'0' && first <= u'9') {
    base_guesses = 10;
  } else {
    base_guesses = 26;
  }
  if (!match.ascending) base_guesses *= 2;
  return base_guesses * static_cast<double>(match.token.size());
}

double regex_guesses(const Match& match, const Scoring& scoring) {
  double year_space = std::abs(match.year - scoring.reference_year);
  return std::max(year_space, kMinYearSpace);
}

double date_guesses(const Match& match, const Scoring& scoring) {
  double year_space =
      std::max(static_cast<double>(std::abs(match.year - scoring.reference_year)), kMinYearSpace);
  double guesses = year_space * 365;
  if (match.has_separator) guesses *= 4;
  return guesses;
}

double spatial_guesses(const Match& match) {
  const GraphShape& shape = match.graph == Graph::Qwerty || match.graph == Graph::Dvorak
                                ? keyboard_shape()
                                : keypad_shape();
  const double s = shape.starting_positions;
  const double d = shape.average_degree;
  double guesses = 0;
  const double length = static_cast<double>(match.token.size());
  const double t = match.turns;
  for (double i = 2; i <= length; ++i) {
    double possible_turns = std::min(t, i - 1);
    for (double j = 1; j <= possible_turns; ++j) {
      guesses += n_choose_k(i - 1, j - 1) * s * std::pow(d, j);
    }
  }
  if (match.shifted_count != 0) {
    double shifted = match.shifted_count;
    double unshifted = length - shifted;
    if (shifted == 0 || unshifted == 0) {
      guesses *= 2;
    } else {
      double variations = 0;
      for (double i = 1; i <= std::min(shifted, unshifted); ++i) {
        variations += n_choose_k(shifted + unshifted, i);
      }
      guesses *= variations;
    }
  }
  return guesses;
}

double uppercase_variations(const Match& match) {
  const Text& word = match.token;
  bool has_upper = std::any_of(word.begin(), word.end(), is_upper);
  bool has_lower = std::any_of(word.begin(), word.end(), is_lower);
  // /^[^A-Z]+$/ (a token is never empty) or unchanged by lower-casing.
  if (!has_upper || to_lower(word) == word) return 1;
  // Capitalised (/^[A-Z][^A-Z]+$/), end-capitalised (/^[^A-Z]+[A-Z]$/) and
  // all capitals (/^[^a-z]+$/) each only double the search.
  const auto uppers = static_cast<std::size_t>(std::count_if(word.begin(), word.end(), is_upper));
  if (word.size() >= 2 && is_upper(word.front()) && uppers == 1) return 2;
  if (word.size() >= 2 && is_upper(word.back()) && uppers == 1) return 2;
  if (!has_lower) return 2;
  double u = static_cast<double>(uppers);
  double l = static_cast<double>(std::count_if(word.begin(), word.end(), is_lower));
  double variations = 0;
  for (double i = 1; i <= std::min(u, l); ++i) variations += n_choose_k(u + l, i);
  return variations;
}

double l33t_variations(const Match& match) {
  if (!match.l33t) return 1;
  double variations = 1;
  const Text lower = to_lower(match.token);
  for (const auto& [subbed, unsubbed] : match.sub) {
    double s = static_cast<double>(std::count(lower.begin(), lower.end(), subbed));
    double u = static_cast<double>(std::count(lower.begin(), lower.end(), unsubbed));
    if (s == 0 || u == 0) {
      // Fully substituted or not at all: the attacker tries both.
      variations *= 2;
      continue;
    }
    double p = std::min(u, s);
    double possibilities = 0;
    for (double i = 1; i <= p; ++i) possibilities += n_choose_k(u + s, i);
    variations *= possibilities;
  }
  return variations;
}

double dictionary_guesses(const Match& match) {
  double reversed_variations = match.reversed ? 2 : 1;
  return match.rank * uppercase_variations(match) * l33t_variations(match) * reversed_variations;
}

}  // namespace

double log10_of(double n) { return std::log(n) / std::log(10.0); }

std::uint8_t guesses_to_score(double guesses) {
  constexpr double kDelta = 5;
  if (guesses < 1e3 + kDelta) return 0;
  if (guesses < 1e6 + kDelta) return 1;
  if (guesses < 1e8 + kDelta) return 2;
  if (guesses < 1e10 + kDelta) return 3;
  return 4;
}

double estimate_guesses(Match& match, const Text& password, const Scoring& scoring) {
  if (match.guesses) return *match.guesses;
  double min_guesses = 1;
  if (match.token.size() < password.size()) {
    min_guesses =
        match.token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  }
  double guesses = 0;
  switch (match.pattern) {
    case Pattern::Bruteforce:
      guesses = bruteforce_guesses(match.token.size());
      break;
    case Pattern::Dictionary:
      guesses = dictionary_guesses(match);
      break;
    case Pattern::Spatial:
      guesses = spatial_guesses(match);
      break;
    case Pattern::Repeat:
      guesses = repeat_guesses(match);
      break;
    case Pattern::Sequence:
      guesses = sequence_guesses(match);
      break;
    case Pattern::Regex:
      guesses = regex_guesses(match, scoring);
      break;
    case Pattern::Date:
      guesses = date_guesses(match, scoring);
      break;
  }
  match.guesses = std::max(guesses, min_guesses);
  match.guesses_log10 = log10_of(*match.guesses);
  return *match.guesses;
}

namespace {

// A brute-force match's estimate depends only on its length and the
// password's, so brute-force candidates are searched as positions alone.
double bruteforce_estimate(std::size_t length, std::size_t password_length) {
  double guesses = bruteforce_guesses(length);
  double min_guesses = 1;
  if (length < password_length) {
    min_guesses = length == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  }
  return std::max(guesses, min_guesses);
}

// pow(10, 309) overflows: from this length on a brute-force match is
// estimated at DBL_MAX guesses.
constexpr std::size_t kSaturatedBruteforceLength = 309;

// The last match of a best sequence ending at some position: one of the
// matchers' matches, or (match null) brute force from `i` to that position.
struct Candidate {
  const Match* match = nullptr;
  std::size_t i = 0;
};

}  // namespace

// Finds the non-overlapping sequence of matches (gaps filled by brute force)
// that minimises  l! * product(guesses of its matches) + D^(l-1), l being its
// length: an attacker tries every ordering of the patterns, and shorter
// sequences first.
//
// The search is the original's, candidate for candidate and in the same
// order, with two changes that leave every result alone: a brute-force
// candidate is a position, built into a match only when it ends up in the
// answer (a copied token per candidate made memory grow with the cube of
// the length), and brute-force candidates of saturated length after a
// prefix are not tried (their product overflows to infinity, which the
// one-match candidate of the same end always beats or ties first).
Analysis most_guessable_match_sequence(const Text& password, std::vector<Match> matches,
                                       const Scoring& scoring, bool exclude_additive) {
  const std::size_t n = password.size();
  Analysis result;
  if (n == 0) return result;

  // Matches by ending index, each list ordered by start (stable, so equal
  // starts keep the matchers' order and the first of equals wins).
  std::vector<std::vector<Match*>> matches_by_j(n);
  for (Match& m : matches) matches_by_j[m.j].push_back(&m);
  for (auto& list : matches_by_j) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Match* a, const Match* b) { return a->i < b->i; });
  }

  // For each prefix end k and sequence length l: the last match, the
  // product of guesses and the overall metric of the best such sequence.
  std::vector<std::map<std::size_t, Candidate>> best_m(n);
  std::vector<std::map<std::size_t, double>> best_pi(n);
  std::vector<std::map<std::size_t, double>> best_g(n);

  auto update = [&](Candidate candidate, std::size_t k, double guesses, std::size_t l) {
    double pi = guesses;
    if (l > 1) pi *= best_pi[candidate.i - 1][l - 1];
    double g = factorial(static_cast<double>(l)) * pi;
    if (!exclude_additive)
      g += std::pow(kMinGuessesBeforeGrowingSequence, static_cast<double>(l) - 1);
    for (const auto& [competing_l, competing_g] : best_g[k]) {
      if (competing_l > l) continue;
      if (competing_g <= g) return;
    }
    best_g[k][l] = g;
    best_m[k][l] = candidate;
    best_pi[k][l] = pi;
  };

  auto bruteforce_update = [&](std::size_t k) {
    update(Candidate{nullptr, 0}, k, bruteforce_estimate(k + 1, n), 1);
    // Every earlier candidate is at least kSaturatedBruteforceLength long
    // and follows a prefix: its product is at least DBL_MAX (every match
    // estimates at least one guess) times l! >= 2, infinite.
    const std::size_t first =
        k + 1 >= kSaturatedBruteforceLength ? k + 2 - kSaturatedBruteforceLength : 1;
    for (std::size_t i = std::max<std::size_t>(first, 1); i <= k; ++i) {
      const double guesses = bruteforce_estimate(k - i + 1, n);
      // update() writes best_m[k] only, never best_m[i - 1].
      for (const auto& [l, last] : best_m[i - 1]) {
        // Two adjacent brute-force matches are never better than one.
        if (last.match == nullptr) continue;
        update(Candidate{nullptr, i}, k, guesses, l + 1);
      }
    }
  };

  for (std::size_t k = 0; k < n; ++k) {
    for (Match* m : matches_by_j[k]) {
      const double guesses = estimate_guesses(*m, password, scoring);
      if (m->i > 0) {
        std::vector<std::size_t> lengths;
        for (const auto& entry : best_m[m->i - 1]) lengths.push_back(entry.first);
        for (std::size_t l : lengths) update(Candidate{m, m->i}, k, guesses, l + 1);
      } else {
        update(Candidate{m, 0}, k, guesses, 1);
      }
    }
    bruteforce_update(k);
  }

  // Unwind from the end: the best length overall, then each match's
  // predecessor.
  std::size_t l = 0;
  double g = std::numeric_limits<double>::infinity();
  for (const auto& [candidate_l, candidate_g] : best_g[n - 1]) {
    if (candidate_g < g) {
      l = candidate_l;
      g = candidate_g;
    }
  }
  std::vector<Match> sequence;
  std::size_t optimal_l = l;
  std::size_t end = n;
  while (end > 0) {
    const Candidate& candidate = best_m[end - 1][l];
    if (candidate.match != nullptr) {
      sequence.push_back(*candidate.match);
    } else {
      Match m;
      m.pattern = Pattern::Bruteforce;
      m.i = candidate.i;
      m.j = end - 1;
      m.token = password.substr(m.i, end - m.i);
      estimate_guesses(m, password, scoring);
      sequence.push_back(std::move(m));
    }
    end = candidate.i;
    --l;
  }
  std::reverse(sequence.begin(), sequence.end());

  result.guesses = best_g[n - 1][optimal_l];
  result.guesses_log10 = log10_of(result.guesses);
  result.sequence = std::move(sequence);
  return result;
}

}  // namespace tamsu::sealfile::zxcvbn
