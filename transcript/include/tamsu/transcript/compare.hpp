// The comparison form in which texts of two tracks, or of two recognisers,
// are compared: case, non-speech markers and punctuation do not count.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tamsu::transcript {

// Lower-cased; the non-speech markers ("[blank_audio]", "[silence]",
// "[music]", "(applause)", "(laughter)", music notes) removed; every
// character that is neither alphanumeric (in any script, so "café" and
// "привет" stay whole) nor whitespace made a space; words joined by single
// spaces.
std::string normalize_for_compare(std::string_view text);

// Pairs of adjacent words, each pair held as the two words joined by a line
// feed (which no word holds).
using WordPairs = std::unordered_set<std::string>;

// The distinct consecutive pairs; empty for fewer than two words.
WordPairs word_bigrams(const std::vector<std::string>& words);

// |X ∩ Y| / |X ∪ Y| over the comparison forms' word pairs, or over their
// word sets when either has fewer than two words; 0 when either form is
// empty.
float jaccard_similarity(std::string_view a, std::string_view b);

// |X ∩ Y|.
std::size_t shared_pairs(const WordPairs& x, const WordPairs& y);

}  // namespace tamsu::transcript
