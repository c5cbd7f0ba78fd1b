/*
 * Measures how alike two pieces of transcribed text are. Text is first reduced to lower-case words
 * without markers or punctuation, and the measures then compare either whole words and word pairs
 * (the Jaccard score) or only the first few characters of each word (the coverage and in-order
 * checks). The coverage functions and the in-order check take words that are already split, so
 * callers normalise first, as text_similarity does before it scores a microphone line against
 * nearby system lines. The functions keep no state between calls.
 */
#include "tamsu/transcript/compare.hpp"

#include <algorithm>
#include <array>

#include "tamsu/transcript/promotion.hpp"
#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

// Markers that recognisers write for sound that is not speech, in the order
// they are removed.
constexpr std::array<std::string_view, 7> kNonSpeechTokens = {
    "[blank_audio]", "[silence]", "[music]", "(applause)", "(laughter)", "\u266A", "\u266B"};

// Counted in decoded characters, not bytes, so accented or non-Latin words are not cut inside a
// character.
constexpr std::size_t kPrefixCharacters = 4;

// A shorter word is its own prefix: "running" and "runner" both give "runn", but "cat" and "cats"
// stay different. The result is a view into the argument and must not outlive it.
std::string_view word_prefix(std::string_view word) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < kPrefixCharacters && end < word.size(); ++n) {
    end = detail::decode_at(word, end).end;
  }
  return word.substr(0, end);
}

// The views point into the strings of `words`, which must stay alive and unchanged while the
// result is in use.
std::vector<std::string_view> word_prefixes(const std::vector<std::string>& words) {
  std::vector<std::string_view> prefixes;
  prefixes.reserve(words.size());
  for (const std::string& word : words) {
    prefixes.push_back(word_prefix(word));
  }
  return prefixes;
}

}  // namespace

std::string normalize_for_compare(std::string_view text) {
  std::string lowered = lower_case(text);
  // Markers must go while their brackets are still there; after the punctuation pass "[music]"
  // would be left as the spoken word "music". The text is lowered first because the markers are
  // listed in lower case.
  for (std::string_view token : kNonSpeechTokens) {
    detail::replace_all(lowered, token, " ");
  }
  std::string spaced;
  spaced.reserve(lowered.size());
  for (std::size_t at = 0; at < lowered.size();) {
    const auto cp = detail::decode_at(lowered, at);
    at = cp.end;
    if (is_alphanumeric(cp.value) || is_white_space(cp.value)) {
      spaced.append(std::string_view(lowered).substr(cp.begin, cp.end - cp.begin));
    } else {
      // A space instead of nothing keeps the parts apart, so "don't-stop" becomes "don t stop" and
      // not "dontstop". Runs of spaces collapse in the join below.
      spaced.push_back(' ');
    }
  }
  std::string joined;
  for (const std::string& word : split_words(spaced)) {
    if (!joined.empty()) {
      joined.push_back(' ');
    }
    joined += word;
  }
  return joined;
}

// The newline between the words keeps pairs distinct: "ab" + "c" and "a" + "bc" would otherwise
// give the same key. Words from split_words hold no white space that could clash with it. Fewer
// than two words give no pairs.
WordPairs word_bigrams(const std::vector<std::string>& words) {
  WordPairs pairs;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    pairs.insert(words[i] + '\n' + words[i + 1]);
  }
  return pairs;
}

// Walks the smaller set and looks up in the larger, which gives the same count for less work.
std::size_t shared_pairs(const WordPairs& x, const WordPairs& y) {
  const WordPairs& small = x.size() <= y.size() ? x : y;
  const WordPairs& large = x.size() <= y.size() ? y : x;
  std::size_t shared = 0;
  for (const std::string& pair : small) shared += large.count(pair);
  return shared;
}

// Shared entries divided by the entries in either text. "a b c" and "b c d" have one pair in
// common out of three, so 1/3. If either side has no words left the result is 0, so two texts of
// bare punctuation do not count as equal.
float jaccard_similarity(std::string_view a, std::string_view b) {
  const std::vector<std::string> words_a = split_words(normalize_for_compare(a));
  const std::vector<std::string> words_b = split_words(normalize_for_compare(b));
  if (words_a.empty() || words_b.empty()) return 0.0F;
  WordPairs x;
  WordPairs y;
  // Both sides must use the same kind of entry. With a single word on one side there is no pair to
  // compare, so both fall back to words: "yes" against "yes indeed" gives 1/2.
  if (words_a.size() >= 2 && words_b.size() >= 2) {
    x = word_bigrams(words_a);
    y = word_bigrams(words_b);
  } else {
    x.insert(words_a.begin(), words_a.end());
    y.insert(words_b.begin(), words_b.end());
  }
  const std::size_t both = shared_pairs(x, y);
  const std::size_t either = x.size() + y.size() - both;
  if (either == 0) return 0.0F;
  return static_cast<float>(static_cast<double>(both) / static_cast<double>(either));
}

// The share of `a` found in `b` in any order. It is divided by the size of `a` only, so swapping
// the arguments can change the result.
float prefix_coverage(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty()) {
    return 0.0F;
  }
  std::vector<std::string_view> pool = word_prefixes(b);
  std::size_t hits = 0;
  for (const std::string& word : a) {
    const std::string_view prefix = word_prefix(word);
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (pool[i] == prefix) {
        ++hits;
        // A matched word is used up, so a word repeated in `a` needs as many copies in `b` to
        // count in full.
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return static_cast<float>(static_cast<double>(hits) / static_cast<double>(a.size()));
}

float ordered_prefix_coverage(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  if (a.empty()) {
    return 0.0F;
  }
  const std::vector<std::string_view> prefixes = word_prefixes(b);
  // The longest run of words of `a` found in `b` in the same order, one row
  // of the table at a time.
  std::vector<std::size_t> row(b.size() + 1, 0);
  // Both rows keep 0 in their first cell, since the loop writes from index 1 on; that cell stands
  // for an empty start of `b` and makes the final back() valid when `b` is empty.
  std::vector<std::size_t> next(b.size() + 1, 0);
  for (const std::string& word : a) {
    const std::string_view prefix = word_prefix(word);
    for (std::size_t j = 0; j < prefixes.size(); ++j) {
      // A match extends the best run that ended before both words; otherwise the better of
      // skipping either word is carried on.
      next[j + 1] = prefixes[j] == prefix ? row[j] + 1 : std::max(row[j + 1], next[j]);
    }
    std::swap(row, next);
  }
  return static_cast<float>(static_cast<double>(row.back()) / static_cast<double>(a.size()));
}

// Greedy search that moves only forward. Unmatched words of `pool` cost nothing, only words of
// `words` that are not found count as misses, and an empty `words` matches.
bool matches_in_order(const std::vector<std::string>& words, const std::vector<std::string>& pool,
                      std::size_t max_misses) {
  std::size_t cursor = 0;
  std::size_t misses = 0;
  for (const std::string& word : words) {
    const std::string_view prefix = word_prefix(word);
    std::size_t found = pool.size();
    for (std::size_t i = cursor; i < pool.size(); ++i) {
      if (word_prefix(pool[i]) == prefix) {
        found = i;
        break;
      }
    }
    if (found == pool.size()) {
      // Moving the cursor to the end makes each later word miss as well, so an allowance of one
      // miss helps only on the last word.
      cursor = pool.size();
      ++misses;
    } else {
      cursor = found + 1;
    }
    if (misses > max_misses) return false;
  }
  return true;
}

// No value means the line is not judged: it is a system line or has fewer than four words. A value
// of 0 means it was judged and no echo was found. System lines are joined in the order given, and
// the score depends on word order, so `others` should come in time order.
std::optional<float> text_similarity(const LiveLine& line, const std::vector<LiveLine>& others,
                                     std::uint32_t window_ms) {
  if (line.track == records::Track::System) {
    return std::nullopt;
  }
  const std::vector<std::string> words = split_words(normalize_for_compare(line.text));
  if (words.size() < 4) {
    return std::nullopt;
  }
  // Both limits are clamped, since unsigned arithmetic would wrap near 0 or the maximum and shut
  // out lines that are in fact close. Lines exactly on a limit are included.
  const std::uint32_t lo = line.start_ms > window_ms ? line.start_ms - window_ms : 0;
  const std::uint32_t hi =
      line.start_ms > UINT32_MAX - window_ms ? UINT32_MAX : line.start_ms + window_ms;
  std::string joined;
  bool any = false;
  for (const LiveLine& other : others) {
    if (other.track != records::Track::System || other.start_ms < lo || other.start_ms > hi) {
      continue;
    }
    if (any) {
      joined.push_back(' ');
    }
    joined += other.text;
    any = true;
  }
  if (joined.empty()) {
    return 0.0F;
  }
  return ordered_prefix_coverage(words, split_words(normalize_for_compare(joined)));
}

}  // namespace tamsu::transcript
