/*
 * Finds the parts of a password that are cheap to guess: listed words, also reversed or in l33t
 * spelling, keyboard paths, repeats, sequences, recent years and dates. omnimatch runs one matcher
 * after another and returns their matches sorted by position; overlapping matches are kept, and
 * choosing among them is left to the scoring. Positions are UTF-16 units, with i and j both inside
 * the match. Repeats call back into omnimatch and the scoring for the repeated unit. The word
 * lists and keyboard indexes are built on first use and only read afterwards.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "zxcvbn/data.hpp"
#include "zxcvbn/zxcvbn.hpp"

namespace tamsu::sealfile::zxcvbn {
namespace {

// ------------------------------------------------------------ dictionaries

// A ranked list as sorted words: the words that start with a text form one
// range, so the search from a position narrows the range a character at a
// time and stops as soon as no word starts with what it has read.
struct RankedDictionary {
  // Sorted by UTF-16 unit and free of duplicates, as they come out of a map; narrow relies on that
  // order.
  std::vector<Text> words;
  std::vector<int> ranks;  // beside `words`
};

// Splits each comma-joined list and ranks its words from 1. The map does two jobs: it sorts the
// words and leaves one entry per word.
std::array<RankedDictionary, kFrequencyListCount> build_ranked_dictionaries() {
  std::array<RankedDictionary, kFrequencyListCount> out;
  for (std::size_t d = 0; d < kFrequencyListCount; ++d) {
    std::string_view words(kFrequencyLists[d].words, kFrequencyLists[d].size);
    std::map<Text, int> ranks;
    int rank = 1;
    std::size_t start = 0;
    // After the last word start becomes size + 1, which ends the loop. For "a,b" the starts are 0,
    // 2 and then 4, past the size of 3.
    while (start <= words.size()) {
      std::size_t comma = words.find(',', start);
      if (comma == std::string_view::npos) comma = words.size();
      std::string_view word = words.substr(start, comma - start);
      // A word listed twice keeps its later rank, as the original's object
      // assignment does.
      ranks.insert_or_assign(Text(word.begin(), word.end()), rank);
      // The rank also advances over a repeated word, so it stays the position in the list: "a,b,a"
      // gives b rank 2 and a rank 3.
      ++rank;
      start = comma + 1;
    }
    out[d].words.reserve(ranks.size());
    out[d].ranks.reserve(ranks.size());
    for (auto& [word, word_rank] : ranks) {
      out[d].words.push_back(word);
      out[d].ranks.push_back(word_rank);
    }
  }
  return out;
}

const std::array<RankedDictionary, kFrequencyListCount>& ranked_dictionaries() {
  // The static is initialized once, even when several threads make the first call together.
  static const auto dictionaries = build_ranked_dictionaries();
  return dictionaries;
}

// Within [lo, hi), whose words all share their first `at` characters, the
// words whose next character is `c`.
void narrow(const std::vector<Text>& words, std::size_t& lo, std::size_t& hi, std::size_t at,
            char16_t c) {
  // Two binary searches, which need the words sorted. With "ab", "abc", "abd" and at = 2, the
  // character c leaves just "abc". If nothing fits, lo and hi come out equal, which callers take
  // as a dead end.
  const auto first = words.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto last = words.begin() + static_cast<std::ptrdiff_t>(hi);
  // A word that ends at `at` sorts before every longer one.
  const auto begin = std::partition_point(
      first, last, [&](const Text& word) { return word.size() <= at || word[at] < c; });
  // Indexing word[at] is valid here, since the words from begin on are longer than `at`.
  const auto end =
      std::partition_point(begin, last, [&](const Text& word) { return word[at] == c; });
  lo = static_cast<std::size_t>(begin - words.begin());
  hi = static_cast<std::size_t>(end - words.begin());
}

// The sort is stable, so matches over the same span keep the order in which they were found.
void sort_matches(std::vector<Match>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
  });
}

void append(std::vector<Match>& to, std::vector<Match> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// For each list and start, the range of candidate words is narrowed while j moves right, so words
// of different lengths from one start are found in a single pass. Matching uses the lower-cased
// text, while the token keeps the password's own case.
std::vector<Match> dictionary_match(const Text& password) {
  std::vector<Match> matches;
  const std::size_t len = password.size();
  const Text lower = to_lower(password);
  const auto& dictionaries = ranked_dictionaries();
  for (std::size_t d = 0; d < dictionaries.size(); ++d) {
    const RankedDictionary& dict = dictionaries[d];
    for (std::size_t i = 0; i < len; ++i) {
      // The lower-cased text may differ in length from the password (full
      // case mapping); slicing it with the password's indices is what the
      // original does.
      if (i >= lower.size()) break;
      std::size_t lo = 0;
      std::size_t hi = dict.words.size();
      std::size_t read = 0;
      for (std::size_t j = i; j < len && lo < hi; ++j) {
        // The end is clipped to the lower-cased text, so that lower[i + read] stays inside it.
        const std::size_t end = std::min(j + 1, lower.size());
        while (read < end - i && lo < hi) {
          narrow(dict.words, lo, hi, read, lower[i + read]);
          ++read;
        }
        // Words in the range share the characters read so far, and the shortest sorts first. So
        // words[lo] is the one word that can equal the text exactly; if it is longer, the search
        // goes on with the next character.
        if (lo == hi || dict.words[lo].size() != end - i) continue;
        Match m;
        m.pattern = Pattern::Dictionary;
        m.i = i;
        m.j = j;
        m.token = password.substr(i, j - i + 1);
        m.matched_word = dict.words[lo];
        m.rank = dict.ranks[lo];
        // The cast relies on the Dictionary enumerators standing in the same order as
        // kFrequencyLists.
        m.dictionary = static_cast<Dictionary>(d);
        matches.push_back(std::move(m));
      }
    }
  }
  sort_matches(matches);
  return matches;
}

// Looks up the reversed password and maps the hits back. The token is turned round to read as in
// the password, while matched_word stays as listed.
std::vector<Match> reverse_dictionary_match(const Text& password) {
  Text reversed(password.rbegin(), password.rend());
  std::vector<Match> matches = dictionary_match(reversed);
  for (Match& m : matches) {
    std::reverse(m.token.begin(), m.token.end());
    m.reversed = true;
    // Mirroring swaps the two ends: in a password of 6, a hit at 0 to 2 becomes 3 to 5. Both
    // values are computed before either is stored, as each needs the other's old value.
    std::size_t i = password.size() - 1 - m.j;
    std::size_t j = password.size() - 1 - m.i;
    m.i = i;
    m.j = j;
  }
  // Mirrored positions run the other way, so the matches have to be sorted again.
  sort_matches(matches);
  return matches;
}

// ------------------------------------------------------------ l33t

struct L33tRow {
  char16_t letter;
  // A view that owns nothing: it points into a literal for kL33tTable and into the caller's
  // storage for a reduced table.
  std::u16string_view subs;
};
// Some characters stand for two letters, '1' for i and l, and '7' for l and t. enumerate_l33t_subs
// has to try both readings.
constexpr L33tRow kL33tTable[] = {
    {u'a', u"4@"},  {u'b', u"8"}, {u'c', u"({[<"}, {u'e', u"3"},  {u'g', u"69"}, {u'i', u"1!|"},
    {u'l', u"1|7"}, {u'o', u"0"}, {u's', u"$5"},   {u't', u"+7"}, {u'x', u"%"},  {u'z', u"2"},
};

using Sub = std::vector<std::pair<char16_t, char16_t>>;  // (l33t character, letter)

// Reduces the table to the characters that occur in the password, which keeps the enumeration
// small. The rows point into storage, so storage must outlive them.
std::vector<L33tRow> relevant_l33t_subtable(const Text& password, std::vector<Text>& storage) {
  std::vector<L33tRow> rows;
  // The reserve is needed for correctness, not just speed: a growing vector would move its texts,
  // and the views already stored in rows would dangle.
  storage.reserve(std::size(kL33tTable));
  for (const L33tRow& row : kL33tTable) {
    Text relevant;
    for (char16_t c : row.subs) {
      if (password.find(c) != Text::npos) relevant.push_back(c);
    }
    if (relevant.empty()) continue;
    storage.push_back(std::move(relevant));
    rows.push_back({row.letter, storage.back()});
  }
  return rows;
}

// The original labels each substitution list for de-duplication by sorting
// the texts "l33t,letter,index" and joining them with their sorted positions;
// the same label means the same list.
std::string sub_label(const Sub& sub) {
  // The substitutions 4 to a and 0 to o, in that order, give the texts "4,a,0" and "0,o,1", and
  // the label "0,o,1,0-4,a,0,1". The casts to char lose nothing, as the table's characters are
  // ASCII.
  std::vector<std::string> assoc;
  for (std::size_t k = 0; k < sub.size(); ++k) {
    std::string text;
    text += static_cast<char>(sub[k].first);
    text += ',';
    text += static_cast<char>(sub[k].second);
    text += ',';
    text += std::to_string(k);
    assoc.push_back(std::move(text));
  }
  std::sort(assoc.begin(), assoc.end());
  std::string label;
  for (std::size_t k = 0; k < assoc.size(); ++k) {
    if (k > 0) label += '-';
    label += assoc[k];
    label += ',';
    label += std::to_string(k);
  }
  return label;
}

// Builds the substitution lists row by row. Each step adds one character of the row to a list from
// the rows before, so no list maps both '4' and '@' to a. A character appears at most once per
// list. With '1' in the password the rows for i and l end in two lists, 1 to i and 1 to l.
std::vector<Sub> enumerate_l33t_subs(const std::vector<L33tRow>& table) {
  // One empty list to start from, so that the first row has something to extend. It is also the
  // result when the table is empty.
  std::vector<Sub> subs(1);
  for (const L33tRow& row : table) {
    std::vector<Sub> next_subs;
    for (char16_t l33t_chr : row.subs) {
      for (const Sub& sub : subs) {
        auto dup = std::find_if(sub.begin(), sub.end(),
                                [&](const auto& pair) { return pair.first == l33t_chr; });
        if (dup == sub.end()) {
          Sub extension = sub;
          extension.emplace_back(l33t_chr, row.letter);
          next_subs.push_back(std::move(extension));
          continue;
        }
        // The character already stands for another letter. Both readings go on: the list as it is,
        // and a copy with the old pair replaced by the new one.
        Sub alternative = sub;
        alternative.erase(alternative.begin() + (dup - sub.begin()));
        alternative.emplace_back(l33t_chr, row.letter);
        next_subs.push_back(sub);
        next_subs.push_back(std::move(alternative));
      }
    }
    // The same list can arise on several paths. The first occurrence is kept, so the order stays
    // predictable.
    std::vector<Sub> deduped;
    std::vector<std::string> seen;
    for (Sub& sub : next_subs) {
      std::string label = sub_label(sub);
      if (std::find(seen.begin(), seen.end(), label) != seen.end()) continue;
      seen.push_back(std::move(label));
      deduped.push_back(std::move(sub));
    }
    subs = std::move(deduped);
  }
  return subs;
}

// Applies each substitution list to the whole password and looks the result up as ordinary words.
// Lists that differ only outside a word both find it, so the same span may be reported more than
// once.
std::vector<Match> l33t_match(const Text& password) {
  std::vector<Match> matches;
  std::vector<Text> storage;
  std::vector<L33tRow> table = relevant_l33t_subtable(password, storage);
  for (const Sub& sub : enumerate_l33t_subs(table)) {
    // An empty list means that no l33t character occurs, and the plain dictionary search already
    // covers that.
    if (sub.empty()) break;
    std::map<char16_t, char16_t> map(sub.begin(), sub.end());
    Text subbed = password;
    for (char16_t& c : subbed) {
      auto found = map.find(c);
      if (found != map.end()) c = found->second;
    }
    // One character replaces one character, so positions in the substituted text are valid in the
    // password as well.
    for (Match& m : dictionary_match(subbed)) {
      Text token = password.substr(m.i, m.j - m.i + 1);
      // The token is the word as typed, with no substitution at work, and dictionary_match reports
      // it already. With 4 to a, "p4ss" is kept as "pass", but an untouched "word" beside it is
      // dropped.
      if (to_lower(token) == m.matched_word) continue;
      m.sub.clear();
      // The list covers the whole password; just the pairs whose character occurs in this token
      // are recorded.
      for (const auto& [subbed_chr, chr] : sub) {
        if (token.find(subbed_chr) != Text::npos) m.sub.emplace_back(subbed_chr, chr);
      }
      m.l33t = true;
      m.token = std::move(token);
      matches.push_back(std::move(m));
    }
  }
  // Single-character l33t matches ('1' for 'i', '4' for 'a') are noise.
  std::erase_if(matches, [](const Match& m) { return m.token.size() <= 1; });
  sort_matches(matches);
  return matches;
}

// ------------------------------------------------------------ spatial

struct GraphIndex {
  // The pointers refer to entries of kAdjacencyGraphs, which has static storage, so they stay
  // valid.
  std::map<char16_t, const GraphKey*> keys;
};

const std::array<GraphIndex, kAdjacencyGraphCount>& graph_indexes() {
  static const auto indexes = [] {
    std::array<GraphIndex, kAdjacencyGraphCount> out;
    for (std::size_t g = 0; g < kAdjacencyGraphCount; ++g) {
      for (std::size_t k = 0; k < kAdjacencyGraphs[g].size; ++k) {
        const GraphKey& key = kAdjacencyGraphs[g].keys[k];
        out[g].keys[key.key] = &key;
      }
    }
    return out;
  }();
  return indexes;
}

// Used for the first character of a path, which has no neighbour text to be judged by. Later
// characters count as shifted by their place in that text.
bool is_shifted(char16_t c) {
  constexpr std::u16string_view kShifted = u"~!@#$%^&*()_+QWERTYUIOP{}|ASDFGHJKL:\"ZXCVBNM<>?";
  return kShifted.find(c) != std::u16string_view::npos;
}

// Position of c in a neighbour text, or npos.
std::size_t position_in(const char* neighbour, char16_t c) {
  for (std::size_t k = 0; neighbour[k] != '\0'; ++k) {
    // The cast keeps bytes above 127 from turning negative where char is signed, which would stop
    // them from equalling c.
    if (static_cast<unsigned char>(neighbour[k]) == c) return k;
  }
  return std::string_view::npos;
}

// Follows a path from key to key as long as the next character is a neighbour of the one before.
// On qwerty, "qwe" goes in one direction twice, so it is a single match from 0 to 2 with 1 turn.
void spatial_match_helper(const Text& password, Graph graph, std::vector<Match>& matches) {
  // The cast relies on the Graph enumerators standing in the same order as kAdjacencyGraphs.
  const GraphIndex& index = graph_indexes()[static_cast<std::size_t>(graph)];
  const bool keyboard = graph == Graph::Qwerty || graph == Graph::Dvorak;
  std::size_t i = 0;
  while (i + 1 < password.size()) {
    std::size_t j = i + 1;
    // This value equals no direction slot, so the first step counts as a turn.
    int last_direction = -2;  // none yet
    int turns = 0;
    int shifted_count = keyboard && is_shifted(password[i]) ? 1 : 0;
    for (;;) {
      char16_t prev_char = password[j - 1];
      bool found = false;
      auto key = index.keys.find(prev_char);
      // j may equal the password's size here, when the path has reached the end; the bound is
      // tested before password[j] is read.
      if (j < password.size() && key != index.keys.end()) {
        char16_t cur_char = password[j];
        for (int direction = 0; direction < key->second->degree_slots; ++direction) {
          const char* adj = key->second->neighbours[direction];
          if (adj == nullptr) continue;
          std::size_t at = position_in(adj, cur_char);
          if (at == std::string_view::npos) continue;
          found = true;
          // Position 1 is the shifted character of the key.
          if (at == 1) ++shifted_count;
          if (last_direction != direction) {
            // Every pattern starts with a turn.
            ++turns;
            last_direction = direction;
          }
          break;
        }
      }
      if (found) {
        ++j;
        continue;
      }
      // At this point j is one past the path. Paths of one or two characters are too short to
      // report.
      if (j - i > 2) {
        Match m;
        m.pattern = Pattern::Spatial;
        m.i = i;
        m.j = j - 1;
        m.token = password.substr(i, j - i);
        m.graph = graph;
        m.turns = turns;
        m.shifted_count = shifted_count;
        matches.push_back(std::move(m));
      }
      // The next path starts at the character that broke this one, so paths on one graph share no
      // characters. j is at least i + 1, so the loop moves on.
      i = j;
      break;
    }
  }
}

// The graphs are searched independently, and the same characters may match on more than one of
// them.
std::vector<Match> spatial_match(const Text& password) {
  std::vector<Match> matches;
  for (std::size_t g = 0; g < kAdjacencyGraphCount; ++g) {
    spatial_match_helper(password, static_cast<Graph>(g), matches);
  }
  sort_matches(matches);
  return matches;
}

// ------------------------------------------------------------ repeats

// What JavaScript's "." does not match.
bool is_line_terminator(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u'\u2028' || c == u'\u2029';
}

// A repeat covers unit * count characters from start; find_repeat returns a count of at least 2.
struct Repeat {
  std::size_t start = 0;
  std::size_t unit = 0;
  std::size_t count = 0;
};

// Compares copy number k, counted from 0, with the first copy. The caller must make sure that the
// copy lies inside the text.
bool repeats_at(const Text& s, std::size_t start, std::size_t unit, std::size_t k) {
  return s.compare(start, unit, s, start + k * unit, unit) == 0;
}

// The first match of /(.+)\1+/ (greedy) or /(.+?)\1+/ (lazy) at or after
// `from`: the leftmost start, then the longest (greedy) or shortest (lazy)
// unit that repeats, then as many repetitions as follow.
std::optional<Repeat> find_repeat(const Text& s, std::size_t from, bool greedy) {
  const std::size_t n = s.size();
  for (std::size_t p = from; p < n; ++p) {
    std::size_t line_end = p;
    while (line_end < n && !is_line_terminator(s[line_end])) ++line_end;
    // A unit may not contain a line terminator, and two copies must fit into the rest: with 6
    // characters left it is at most 3 long.
    std::size_t longest = std::min(line_end - p, (n - p) / 2);
    for (std::size_t step = 0; step < longest; ++step) {
      // Greedy tries long units first and lazy short ones, over the same set of lengths. For
      // "aabaab" greedy finds "aab" twice and lazy finds "a" twice.
      std::size_t unit = greedy ? longest - step : step + 1;
      if (!repeats_at(s, p, unit, 1)) continue;
      std::size_t count = 2;
      while (p + (count + 1) * unit <= n && repeats_at(s, p, unit, count)) ++count;
      return Repeat{p, unit, count};
    }
  }
  return std::nullopt;
}

// The shortest unit whose repetition is the whole text (/^(.+?)\1+$/).
Text shortest_repeated_unit(const Text& s) {
  // A unit has to divide the length and each character must equal the one a unit earlier.
  // "aabaabaabaab" fails for 1 and 2 and gives "aab" for 3.
  for (std::size_t unit = 1; unit <= s.size() / 2; ++unit) {
    if (s.size() % unit != 0) continue;
    bool periodic = true;
    for (std::size_t k = unit; k < s.size() && periodic; ++k) periodic = s[k] == s[k - unit];
    if (periodic) return s.substr(0, unit);
  }
  // No shorter unit fits, so the text is its own unit.
  return s;
}

// Walks the password from left to right and reports repeats that do not overlap. At each place the
// greedy and the lazy reading compete, and the one covering more characters wins.
std::vector<Match> repeat_match(const Text& password, const Scoring& scoring) {
  std::vector<Match> matches;
  std::size_t last_index = 0;
  while (last_index < password.size()) {
    auto greedy = find_repeat(password, last_index, true);
    if (!greedy) break;
    // Both searches test the same starts and units, so when greedy finds a repeat lazy finds one
    // at the same start. That is why lazy is used below without a check.
    auto lazy = find_repeat(password, last_index, false);
    Repeat chosen;
    Text base_token;
    // In "aaaaa" greedy takes "aa" twice and covers 4, while lazy takes "a" five times and covers
    // 5, so lazy wins. On a tie lazy wins too.
    if (greedy->unit * greedy->count > lazy->unit * lazy->count) {
      // Greedy wins for "aabaab"; its unit may itself repeat ("aabaab" in
      // "aabaabaabaab"), so the shortest unit is taken.
      chosen = *greedy;
      base_token =
          shortest_repeated_unit(password.substr(chosen.start, chosen.unit * chosen.count));
    } else {
      chosen = *lazy;
      base_token = password.substr(chosen.start, chosen.unit);
    }
    std::size_t length = chosen.unit * chosen.count;
    // The unit is analysed as a password of its own. The recursion ends because the unit is at
    // most half as long as the text it repeats in.
    Analysis base =
        most_guessable_match_sequence(base_token, omnimatch(base_token, scoring), scoring);
    Match m;
    m.pattern = Pattern::Repeat;
    m.i = chosen.start;
    m.j = chosen.start + length - 1;
    m.token = password.substr(chosen.start, length);
    m.base_guesses = base.guesses;
    // Recomputed from base_token, which may be shorter than the greedy unit: 12 characters of
    // "aab" are 4 repeats, though greedy counted 2. This has to happen before base_token is moved
    // away.
    m.repeat_count = static_cast<double>(length) / static_cast<double>(base_token.size());
    m.base_token = std::move(base_token);
    matches.push_back(std::move(m));
    last_index = chosen.start + length;
  }
  return matches;
}

// ------------------------------------------------------------ sequences

constexpr int kMaxDelta = 5;

void sequence_update(const Text& password, std::size_t i, std::size_t j, int delta,
                     std::vector<Match>& result) {
  // A run of two characters counts only with a step of 1 or -1: "ab" does, "ac" does not. Runs of
  // three or more may take larger steps, so "ace" counts.
  if (!(j - i > 1 || std::abs(delta) == 1)) return;
  // A step of 0 is a repeat and is left to repeat_match.
  if (!(0 < std::abs(delta) && std::abs(delta) <= kMaxDelta)) return;
  Match m;
  m.pattern = Pattern::Sequence;
  m.i = i;
  m.j = j;
  m.token = password.substr(i, j - i + 1);
  m.ascending = delta > 0;
  result.push_back(std::move(m));
}

// Cuts the password into runs with a constant step between character codes. "abcxyz" has the steps
// 1, 1, 21, 1, 1: "abc" is reported, the pair "cx" is refused for its step of 21, and "xyz"
// follows at the end.
std::vector<Match> sequence_match(const Text& password) {
  std::vector<Match> result;
  // With fewer than two characters there is no step, and last_delta would be empty when it is used
  // after the loop.
  if (password.size() <= 1) return result;
  std::size_t i = 0;
  std::optional<int> last_delta;
  for (std::size_t k = 1; k < password.size(); ++k) {
    int delta = static_cast<int>(password[k]) - static_cast<int>(password[k - 1]);
    if (!last_delta) last_delta = delta;
    if (delta == *last_delta) continue;
    std::size_t j = k - 1;
    sequence_update(password, i, j, *last_delta, result);
    // The last character of one run is also the first of the next, since it takes part in both
    // steps.
    i = j;
    last_delta = delta;
  }
  // The loop reports a run when the step changes, so the final run is still open here.
  sequence_update(password, i, password.size() - 1, *last_delta, result);
  return result;
}

// ------------------------------------------------------------ regex

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Expects digits only. The callers pass at most 4 of them, so the value cannot overflow.
int parse_int(const Text& digits) {
  int value = 0;
  for (char16_t c : digits) value = value * 10 + (c - u'0');
  return value;
}

// /19\d\d|200\d|201\d/g
std::vector<Match> regex_match(const Text& password) {
  std::vector<Match> matches;
  std::size_t p = 0;
  // Finds years from 1900 to 2019 by hand, left to right and without overlaps. In "191998" the
  // match "1919" is taken first, and the "1998" that starts inside it is not reported.
  while (p + 4 <= password.size()) {
    const char16_t* s = password.data() + p;
    bool year = (s[0] == u'1' && s[1] == u'9' && is_digit(s[2]) && is_digit(s[3])) ||
                (s[0] == u'2' && s[1] == u'0' && (s[2] == u'0' || s[2] == u'1') && is_digit(s[3]));
    if (!year) {
      ++p;
      continue;
    }
    Match m;
    m.pattern = Pattern::Regex;
    m.i = p;
    m.j = p + 3;
    m.token = password.substr(p, 4);
    m.year = parse_int(m.token);
    matches.push_back(std::move(m));
    p += 4;
  }
  sort_matches(matches);
  return matches;
}

// ------------------------------------------------------------ dates

constexpr int kDateMaxYear = 2050;
// Values between 99 and this limit are neither a two-digit nor an accepted four-digit year, and
// map_ints_to_dmy refuses them.
constexpr int kDateMinYear = 1000;

struct Dmy {
  int year;
  int month;
  int day;
};
struct Dm {
  int day;
  int month;
};

// Reads the pair as day and month first, then as month and day: (5, 4) is 5 April, and (4, 25) is
// 25 April by the second reading. The length of the month is not checked, so day 31 passes for any
// month.
std::optional<Dm> map_ints_to_dm(int a, int b) {
  if (1 <= a && a <= 31 && 1 <= b && b <= 12) return Dm{a, b};
  if (1 <= b && b <= 31 && 1 <= a && a <= 12) return Dm{b, a};
  return std::nullopt;
}

// Two-digit years fall between 1951 and 2050: 51 becomes 1951, 50 becomes 2050 and 0 becomes 2000.
int two_to_four_digit_year(int year) {
  if (year > 99) return year;
  if (year > 50) return year + 1900;
  return year + 2000;
}

std::optional<Dmy> map_ints_to_dmy(const std::array<int, 3>& ints) {
  // The year is looked for first or last, so the middle number has to be a day or a month.
  if (ints[1] > 31 || ints[1] <= 0) return std::nullopt;
  int over_12 = 0;
  int over_31 = 0;
  int under_1 = 0;
  for (int value : ints) {
    if ((99 < value && value < kDateMinYear) || value > kDateMaxYear) return std::nullopt;
    if (value > 31) ++over_31;
    if (value > 12) ++over_12;
    if (value <= 0) ++under_1;
  }
  // Two numbers above 31 cannot both be the year, three above 12 leave no month, and two below 1
  // leave no day and month.
  if (over_31 >= 2 || over_12 == 3 || under_1 >= 2) return std::nullopt;

  struct Split {
    int year;
    int a;
    int b;
  };
  // The year is tried at the end first, then at the start; the order decides when both readings
  // work.
  const Split splits[] = {{ints[2], ints[0], ints[1]}, {ints[0], ints[1], ints[2]}};
  for (const Split& split : splits) {
    if (kDateMinYear <= split.year && split.year <= kDateMaxYear) {
      auto dm = map_ints_to_dm(split.a, split.b);
      // A four-digit year whose other numbers are no day and month is no date.
      if (!dm) return std::nullopt;
      return Dmy{split.year, dm->month, dm->day};
    }
  }
  // No four-digit year was found, so a short one is tried. {11, 15, 4} reads as year 4 with 11 and
  // 15, which gives 15 November 2004.
  for (const Split& split : splits) {
    auto dm = map_ints_to_dm(split.a, split.b);
    if (dm) return Dmy{two_to_four_digit_year(split.year), dm->month, dm->day};
  }
  return std::nullopt;
}

// JavaScript's \s.
bool is_js_space(char16_t c) {
  switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case u'\u00a0':
    case u'\u1680':
    case u'\u2028':
    case u'\u2029':
    case u'\u202f':
    case u'\u205f':
    case u'\u3000':
    case u'\ufeff':
      return true;
    default:
      return c >= u'\u2000' && c <= u'\u200a';
  }
}

bool is_date_separator(char16_t c) {
  return is_js_space(c) || c == u'/' || c == u'\\' || c == u'_' || c == u'.' || c == u'-';
}

// ^(\d{1,4})([\s/\\_.-])(\d{1,2})\2(\d{1,4})$ over the token.
std::optional<std::pair<std::array<int, 3>, char16_t>> split_date_with_separator(
    const Text& token) {
  std::size_t first = 0;
  while (first < token.size() && is_digit(token[first])) ++first;
  // The first number may have up to 4 digits, as the year can stand there. At least one character
  // has to follow it to be the separator.
  if (first < 1 || first > 4 || first >= token.size()) return std::nullopt;
  char16_t separator = token[first];
  if (!is_date_separator(separator)) return std::nullopt;
  std::size_t second = first + 1;
  while (second < token.size() && is_digit(token[second])) ++second;
  std::size_t middle = second - first - 1;
  // Both separators must be the same character, so "13.5/91" is no date.
  if (middle < 1 || middle > 2 || second >= token.size() || token[second] != separator) {
    return std::nullopt;
  }
  std::size_t third = second + 1;
  // second lies inside the token, so this cannot wrap. It is 0 when the token ends in the
  // separator, and the next check refuses that.
  std::size_t last = token.size() - third;
  if (last < 1 || last > 4) return std::nullopt;
  for (std::size_t k = third; k < token.size(); ++k) {
    if (!is_digit(token[k])) return std::nullopt;
  }
  return std::pair{std::array<int, 3>{parse_int(token.substr(0, first)),
                                      parse_int(token.substr(first + 1, middle)),
                                      parse_int(token.substr(third))},
                   separator};
}

// Two cut points: the digits before k, those from k up to l, and those from l on form the three
// numbers.
struct DateSplit {
  std::size_t k;
  std::size_t l;
};
// Defined for 4 to 8 digits; at() throws for other lengths, and the loop in date_match stays
// within these. "1191" is read as 1, 1, 91 and as 11, 9, 1.
const std::vector<DateSplit>& date_splits(std::size_t length) {
  static const std::map<std::size_t, std::vector<DateSplit>> splits = {
      {4, {{1, 2}, {2, 3}}},         {5, {{1, 3}, {2, 3}}},
      {6, {{1, 2}, {2, 4}, {4, 5}}}, {7, {{1, 3}, {2, 3}, {4, 5}, {4, 6}}},
      {8, {{2, 4}, {4, 6}}},
  };
  return splits.at(length);
}

// Collects dates from windows of pure digits and then from windows with separators, and finally
// drops those that lie inside another date.
std::vector<Match> date_match(const Text& password, const Scoring& scoring) {
  std::vector<Match> matches;
  auto push = [&](std::size_t i, std::size_t j, const Dmy& dmy, bool separator) {
    Match m;
    m.pattern = Pattern::Date;
    m.i = i;
    m.j = j;
    m.token = password.substr(i, j - i + 1);
    m.has_separator = separator;
    m.year = dmy.year;
    m.month = dmy.month;
    m.day = dmy.day;
    matches.push_back(std::move(m));
  };

  // Without separators: 4 ("1191") to 8 ("11111991") digits.
  for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
    for (std::size_t j = i + 3; j <= i + 7 && j < password.size(); ++j) {
      Text token = password.substr(i, j - i + 1);
      if (!std::all_of(token.begin(), token.end(), is_digit)) continue;
      std::vector<Dmy> candidates;
      // Several cuts may give a date. "111504" gives 1, 1, 1504 and 11, 15, 04, while 1115, 0, 4
      // is refused for its middle 0.
      for (const DateSplit& split : date_splits(token.size())) {
        auto dmy = map_ints_to_dmy({parse_int(token.substr(0, split.k)),
                                    parse_int(token.substr(split.k, split.l - split.k)),
                                    parse_int(token.substr(split.l))});
        if (dmy) candidates.push_back(*dmy);
      }
      if (candidates.empty()) continue;
      // The reading with the year closest to the reference year takes the
      // fewest guesses ("111504" is 11-15-04 rather than 1-1-1504).
      Dmy best = candidates[0];
      int min_distance = std::abs(candidates[0].year - scoring.reference_year);
      for (std::size_t c = 1; c < candidates.size(); ++c) {
        int distance = std::abs(candidates[c].year - scoring.reference_year);
        // On equal distance the earlier cut stays.
        if (distance < min_distance) {
          best = candidates[c];
          min_distance = distance;
        }
      }
      push(i, j, best, false);
    }
  }

  // With separators: 6 ("1/1/91") to 10 ("11/11/1991") characters.
  for (std::size_t i = 0; i + 6 <= password.size(); ++i) {
    for (std::size_t j = i + 5; j <= i + 9 && j < password.size(); ++j) {
      auto split = split_date_with_separator(password.substr(i, j - i + 1));
      if (!split) continue;
      auto dmy = map_ints_to_dmy(split->first);
      if (!dmy) continue;
      push(i, j, *dmy, true);
    }
  }

  // "2015_06_04" also holds "15_06_04", "5_06_04" and more: keep only the
  // dates that no other date contains.
  std::vector<Match> kept;
  for (std::size_t a = 0; a < matches.size(); ++a) {
    bool is_submatch = false;
    for (std::size_t b = 0; b < matches.size(); ++b) {
      if (a == b) continue;
      // Two dates cannot remove each other: each span is pushed at most once, since a window with
      // separators is never all digits.
      if (matches[b].i <= matches[a].i && matches[b].j >= matches[a].j) {
        is_submatch = true;
        break;
      }
    }
    if (!is_submatch) kept.push_back(matches[a]);
  }
  // Dates with separators were added after the pure digits, so the list is not yet in order of
  // position.
  sort_matches(kept);
  return kept;
}

}  // namespace

// The root locale keeps the result independent of the user's language settings. The length may
// change: U+0130 becomes two units. The characters are copied out before the ICU string goes away.
Text to_lower(const Text& text) {
  icu::UnicodeString s(text.data(), static_cast<int32_t>(text.size()));
  s.toLower(icu::Locale::getRoot());
  return Text(reinterpret_cast<const char16_t*>(s.getBuffer()),
              static_cast<std::size_t>(s.length()));
}

// Runs the matchers in a fixed order, and the stable sort keeps that order for matches over the
// same span. An empty password gives an empty list.
std::vector<Match> omnimatch(const Text& password, const Scoring& scoring) {
  std::vector<Match> matches;
  append(matches, dictionary_match(password));
  append(matches, reverse_dictionary_match(password));
  append(matches, l33t_match(password));
  append(matches, spatial_match(password));
  append(matches, repeat_match(password, scoring));
  append(matches, sequence_match(password));
  append(matches, regex_match(password));
  append(matches, date_match(password, scoring));
  sort_matches(matches);
  return matches;
}

}  // namespace tamsu::sealfile::zxcvbn
