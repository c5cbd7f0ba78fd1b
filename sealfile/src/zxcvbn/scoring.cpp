#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <deque>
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
  static const GraphShape shape = shape_of(kAdjacencyGraphs[static_cast<std::size_t>(Graph::Qwerty)]);
  return shape;
}
const GraphShape& keypad_shape() {
  static const GraphShape shape = shape_of(kAdjacencyGraphs[static_cast<std::size_t>(Graph::Keypad)]);
  return shape;
}

bool is_upper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool is_lower(char16_t c) { return c >= u'a' && c <= u'z'; }

double bruteforce_guesses(const Match& match) {
  double guesses = std::pow(kBruteforceCardinality, static_cast<double>(match.token.size()));
  if (std::isinf(guesses)) guesses = DBL_MAX;
  // One more than the smallest submatch estimate, so that any other pattern
  // over the same span wins.
  double min_guesses = match.token.size() == 1 ? kMinSubmatchGuessesSingleChar + 1
                                               : kMinSubmatchGuessesMultiChar + 1;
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
  double year_space = std::max(static_cast<double>(std::abs(match.year - scoring.reference_year)),
                               kMinYearSpace);
  double guesses = year_space * 365;
  if (match.has_separator) guesses *= 4;
  return guesses;
}

double spatial_guesses(const Match& match) {
  const GraphShape& shape =
      match.graph == Graph::Qwerty || match.graph == Graph::Dvorak ? keyboard_shape() : keypad_shape();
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
  std::size_t uppers = std::count_if(word.begin(), word.end(), is_upper);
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
    min_guesses = match.token.size() == 1 ? kMinSubmatchGuessesSingleChar : kMinSubmatchGuessesMultiChar;
  }
  double guesses = 0;
  switch (match.pattern) {
    case Pattern::Bruteforce: guesses = bruteforce_guesses(match); break;
    case Pattern::Dictionary: guesses = dictionary_guesses(match); break;
    case Pattern::Spatial: guesses = spatial_guesses(match); break;
    case Pattern::Repeat: guesses = repeat_guesses(match); break;
    case Pattern::Sequence: guesses = sequence_guesses(match); break;
    case Pattern::Regex: guesses = regex_guesses(match, scoring); break;
    case Pattern::Date: guesses = date_guesses(match, scoring); break;
  }
  match.guesses = std::max(guesses, min_guesses);
  match.guesses_log10 = log10_of(*match.guesses);
  return *match.guesses;
}

// Finds the non-overlapping sequence of matches (gaps filled by brute force)
// that minimises  l! * product(guesses of its matches) + D^(l-1), l being its
// length: an attacker tries every ordering of the patterns, and shorter
// sequences first.
Analysis most_guessable_match_sequence(const Text& password, std::vector<Match> matches,
                                       const Scoring& scoring, bool exclude_additive) {
  const std::size_t n = password.size();
  Analysis result;
  if (n == 0) return result;

  // Matches by ending index, each list ordered by start (stable, so equal
  // starts keep the matchers' order and the first of equals wins).
  std::deque<Match> storage(std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
  std::vector<std::vector<Match*>> matches_by_j(n);
  for (Match& m : storage) matches_by_j[m.j].push_back(&m);
  for (auto& list : matches_by_j) {
    std::stable_sort(list.begin(), list.end(), [](const Match* a, const Match* b) { return a->i < b->i; });
  }

  // For each prefix end k and sequence length l: the last match, the
  // product of guesses and the overall metric of the best such sequence.
  std::vector<std::map<std::size_t, Match*>> best_m(n);
  std::vector<std::map<std::size_t, double>> best_pi(n);
  std::vector<std::map<std::size_t, double>> best_g(n);

  auto update = [&](Match* m, std::size_t l) {
    const std::size_t k = m->j;
    double pi = estimate_guesses(*m, password, scoring);
    if (l > 1) pi *= best_pi[m->i - 1][l - 1];
    double g = factorial(static_cast<double>(l)) * pi;
    if (!exclude_additive) g += std::pow(kMinGuessesBeforeGrowingSequence, static_cast<double>(l) - 1);
    for (const auto& [competing_l, competing_g] : best_g[k]) {
      if (competing_l > l) continue;
      if (competing_g <= g) return;
    }
    best_g[k][l] = g;
    best_m[k][l] = m;
    best_pi[k][l] = pi;
  };

  auto make_bruteforce = [&](std::size_t i, std::size_t j) {
    Match m;
    m.pattern = Pattern::Bruteforce;
    m.i = i;
    m.j = j;
    m.token = password.substr(i, j - i + 1);
    storage.push_back(std::move(m));
    return &storage.back();
  };

  auto bruteforce_update = [&](std::size_t k) {
    update(make_bruteforce(0, k), 1);
    for (std::size_t i = 1; i <= k; ++i) {
      Match* m = make_bruteforce(i, k);
      // Copy the lengths first: update() never writes to best_m[i - 1], but
      // the loop should not depend on that.
      std::vector<std::pair<std::size_t, Match*>> entries(best_m[i - 1].begin(), best_m[i - 1].end());
      for (const auto& [l, last_m] : entries) {
        // Two adjacent brute-force matches are never better than one.
        if (last_m->pattern == Pattern::Bruteforce) continue;
        update(m, l + 1);
      }
    }
  };

  for (std::size_t k = 0; k < n; ++k) {
    for (Match* m : matches_by_j[k]) {
      if (m->i > 0) {
        std::vector<std::size_t> lengths;
        for (const auto& entry : best_m[m->i - 1]) lengths.push_back(entry.first);
        for (std::size_t l : lengths) update(m, l + 1);
      } else {
        update(m, 1);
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
  std::ptrdiff_t k = static_cast<std::ptrdiff_t>(n) - 1;
  while (k >= 0) {
    Match* m = best_m[static_cast<std::size_t>(k)][l];
    sequence.push_back(*m);
    k = static_cast<std::ptrdiff_t>(m->i) - 1;
    --l;
  }
  std::reverse(sequence.begin(), sequence.end());

  result.guesses = best_g[n - 1][optimal_l];
  result.guesses_log10 = log10_of(result.guesses);
  result.sequence = std::move(sequence);
  return result;
}

}  // namespace tamsu::sealfile::zxcvbn
