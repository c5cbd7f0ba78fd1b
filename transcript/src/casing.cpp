#include "tamsu/transcript/casing.hpp"

#include <algorithm>
#include <array>

#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

// Closing marks that may follow a line's final stop ("Done?"").
constexpr std::array<char32_t, 8> kStopClosers = {U'"', U'\'',     U')',      U']',
                                                  U'}', U'\u00BB', U'\u2019', U'\u201D'};

constexpr std::array<char32_t, 5> kStops = {U'.', U'!', U'?', U':', U'\u2026'};

// Closing marks that may follow a sentence end, East Asian brackets among
// them.
constexpr std::array<char32_t, 11> kSentenceClosers = {U'"',      U'\'',     U')',      U']',
                                                       U'\u2019', U'\u201D', U'\u3009', U'\u300B',
                                                       U'\u300D', U'\u300F', U'\uFF09'};

// Stops that end a sentence whatever precedes them.
constexpr std::array<char32_t, 10> kSentenceStops = {U'\u3002', U'\uFF01', U'\uFF1F', U'\uFF61',
                                                     U'!',      U'?',      U'\u061F', U'\u06D4',
                                                     U'\u0964', U'\u0965'};

// East Asian stops, which end a sentence even without a space after them.
constexpr std::array<char32_t, 4> kEastAsianStops = {U'\u3002', U'\uFF01', U'\uFF1F', U'\uFF61'};

constexpr std::array<std::string_view, 24> kAbbreviations = {
    "mr",  "ms",  "dr",  "st",  "mt",  "jr",  "sr",  "fr",  "lt",  "vs",   "cf",   "mrs",
    "rev", "gen", "col", "sgt", "gov", "sen", "rep", "e.g", "i.e", "prof", "capt", "approx"};

template <std::size_t N>
bool one_of(const std::array<char32_t, N>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

bool is_word_character(char32_t c) { return c == U'\'' || is_alphanumeric(c); }

// The text without the trailing characters for which `strip` holds.
template <typename Strip>
std::string_view trim_end_while(std::string_view text, Strip strip) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto cp = detail::decode_before(text, end);
    if (!strip(cp.value)) {
      break;
    }
    end = cp.begin;
  }
  return text.substr(0, end);
}

bool starts_upper_case(std::string_view word) {
  return !word.empty() && detail::is_upper_case(detail::decode_at(word, 0).value);
}

// "Paris," and "Don't" qualify, "USA" and "McDonald" do not.
bool rest_is_lower_case(std::string_view word) {
  const auto first = detail::decode_at(word, 0);
  for (std::size_t at = first.end; at < word.size();) {
    const auto cp = detail::decode_at(word, at);
    if (detail::is_letter(cp.value) && !detail::is_lower_case(cp.value)) {
      return false;
    }
    at = cp.end;
  }
  return true;
}

// Whether a full stop after this word (the text before the stop ends with
// it) leaves the sentence open.
bool is_abbreviation_or_initial(std::string_view before_stop) {
  // Only the last word counts; a long turn is not split whole at each look.
  const std::string_view kept =
      trim_end_while(before_stop, [](char32_t c) { return is_white_space(c); });
  std::size_t begin = kept.size();
  while (begin > 0) {
    const auto cp = detail::decode_before(kept, begin);
    if (is_white_space(cp.value)) {
      break;
    }
    begin = cp.begin;
  }
  const std::string_view word = kept.substr(begin);
  if (word.empty()) {
    return false;
  }
  std::size_t from = word.size();
  for (std::size_t at = 0; at < word.size();) {
    const auto cp = detail::decode_at(word, at);
    if (detail::is_alphabetic(cp.value)) {
      from = cp.begin;
      break;
    }
    at = cp.end;
  }
  const std::string_view rest = word.substr(from);
  if (rest.empty()) {
    return false;
  }
  const auto first = detail::decode_at(rest, 0);
  if (first.end == rest.size() && detail::is_upper_case(first.value) && first.value != U'I') {
    return true;
  }
  const std::string lowered = lower_case(rest);
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lowered) != kAbbreviations.end();
}

// The pronoun as the casing decides on it: `is_pronoun_i`, or an "I" whose
// contraction is written with the typographic apostrophe ("I\u2019m"),
// which is the pronoun all the same and never a name.
bool keeps_pronoun_capital(std::string_view word) {
  return is_pronoun_i(word) || word.starts_with("I\u2019");
}

// A title before a name, written with its stop ("Dr.", "Mrs.", "Prof."):
// an abbreviation of the list that is not written in lower case.
bool is_title_abbreviation(std::string_view word) {
  constexpr std::array<std::string_view, 5> kLowerCase = {"e.g", "i.e", "vs", "cf", "approx"};
  if (!word.ends_with('.')) {
    return false;
  }
  const std::string lowered = lower_case(word.substr(0, word.size() - 1));
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lowered) != kAbbreviations.end() &&
         std::find(kLowerCase.begin(), kLowerCase.end(), lowered) == kLowerCase.end();
}

}  // namespace

std::string trim_to_word(std::string_view word) {
  std::size_t begin = word.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < word.size();) {
    const auto cp = detail::decode_at(word, at);
    if (is_word_character(cp.value)) {
      begin = std::min(begin, cp.begin);
      end = cp.end;
    }
    at = cp.end;
  }
  if (begin >= end) {
    return {};
  }
  return std::string(word.substr(begin, end - begin));
}

bool is_pronoun_i(std::string_view word) {
  const std::string_view kept =
      trim_end_while(word, [](char32_t c) { return !is_word_character(c); });
  return kept == "I" || kept.starts_with("I'");
}

bool ends_with_stop(std::string_view text) {
  const std::string_view kept =
      trim_end_while(text, [](char32_t c) { return one_of(kStopClosers, c); });
  if (kept.empty()) {
    return false;
  }
  return one_of(kStops, detail::decode_before(kept, kept.size()).value);
}

LiveCasing create_live_casing(const std::vector<std::string>& hints) {
  LiveCasing state;
  for (const std::string& hint : hints) {
    for (const std::string& word : split_words(hint)) {
      if (!starts_upper_case(word)) {
        continue;
      }
      std::string name = trim_to_word(word);
      if (!name.empty()) {
        state.proper_nouns.insert(std::move(name));
      }
    }
  }
  return state;
}

std::string normalize_live_casing(LiveCasing& state, std::string_view text) {
  const std::vector<std::string> words = split_words(text);
  // A capital after a word that does not end a sentence is a name; the
  // first word of a line tells nothing, the recogniser capitalises it anyway.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (ends_with_stop(words[i])) {
      continue;
    }
    const std::string& next = words[i + 1];
    if (starts_upper_case(next) && !keeps_pronoun_capital(next)) {
      std::string name = trim_to_word(next);
      if (!name.empty()) {
        state.proper_nouns.insert(std::move(name));
      }
    }
  }

  std::string result(text);
  if (state.seen_text && !state.previous_ended_sentence && !words.empty()) {
    const std::string& first = words.front();
    if (starts_upper_case(first) && rest_is_lower_case(first) && !keeps_pronoun_capital(first) &&
        !is_title_abbreviation(first) && !state.proper_nouns.contains(trim_to_word(first))) {
      // The first word's own first character: a line that begins with
      // whitespace still loses its capital.
      const std::size_t at = detail::skip_white_space(text, 0);
      result = std::string(text.substr(0, at)) + detail::lower_case_first(text.substr(at));
    }
  }

  const std::string_view visible = detail::trim_end_white_space(result);
  if (!trim_white_space(visible).empty()) {
    state.seen_text = true;
    state.previous_ended_sentence = ends_with_stop(visible);
  }
  return result;
}

bool ends_sentence(std::string_view text) {
  const std::string_view kept = trim_end_while(
      text, [](char32_t c) { return is_white_space(c) || one_of(kSentenceClosers, c); });
  if (kept.empty()) {
    return false;
  }
  const auto last = detail::decode_before(kept, kept.size());
  if (one_of(kSentenceStops, last.value)) {
    return true;
  }
  if (last.value != U'.') {
    return false;
  }
  return !is_abbreviation_or_initial(kept.substr(0, last.begin));
}

std::size_t count_sentences(std::string_view text) {
  std::size_t count = 0;
  std::size_t token_begin = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = detail::decode_at(text, at);
    at = cp.end;
    if (is_white_space(cp.value)) {
      if (cp.begin > token_begin &&
          ends_sentence(text.substr(token_begin, cp.begin - token_begin))) {
        ++count;
      }
      token_begin = at;
      continue;
    }
    if (one_of(kEastAsianStops, cp.value)) {
      ++count;
      while (at < text.size()) {
        const auto closer = detail::decode_at(text, at);
        if (!one_of(kSentenceClosers, closer.value)) {
          break;
        }
        at = closer.end;
      }
      token_begin = at;
    }
  }
  if (token_begin < text.size() && ends_sentence(text.substr(token_begin))) {
    ++count;
  }
  return count;
}

}  // namespace tamsu::transcript
