/*
 * Masks listed words by keeping their first letter and turning the rest of the stem into stars,
 * while an ending stays readable. The text is cut into runs of letters, each run is checked on its
 * own, and all else is copied through byte for byte.
 */
#include "tamsu/transcript/profanity.hpp"

#include <array>

#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

// Checked in this order: "shit" comes before "shite", so "shites" is
// "shit" + "es".
constexpr std::array<std::string_view, 15> kProfaneStems = {
    "fuck", "shit", "damn", "crap",  "piss",  "cunt",  "dick", "cock",
    "twat", "arse", "turd", "bitch", "prick", "shite", "whore"};

// What follows the stem must be nothing or exactly one of these: "damned" leaves "ed" and is
// masked, "dickens" leaves "ens" and is not.
constexpr std::array<std::string_view, 9> kProfaneSuffixes = {"s",  "y",  "es",  "ed", "in",
                                                              "er", "ty", "ing", "ers"};

bool is_profane_suffix(std::string_view rest) {
  if (rest.empty()) {
    return true;
  }
  for (std::string_view suffix : kProfaneSuffixes) {
    if (rest == suffix) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string mask_profane_word(std::string_view word) {
  const std::string lowered = detail::ascii_lower(word);
  for (std::string_view stem : kProfaneStems) {
    if (!std::string_view(lowered).starts_with(stem) ||
        !is_profane_suffix(std::string_view(lowered).substr(stem.size()))) {
      continue;
    }
    // The stem matched byte for byte after ASCII folding, so its bytes are
    // ASCII letters and the first character is one byte.
    std::string masked;
    masked.reserve(word.size());
    // Taken from the word as given, not the lowered copy, so its case survives.
    masked.push_back(word[0]);
    masked.append(stem.size() - 1, '*');
    masked.append(word.substr(stem.size()));
    return masked;
  }
  return std::string(word);
}

std::string mask_profanity(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t word_begin = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = detail::decode_at(text, at);
    const bool letter = detail::is_alphabetic(cp.value);
    if (letter && !in_word) {
      word_begin = cp.begin;
      in_word = true;
    } else if (!letter) {
      if (in_word) {
        out += mask_profane_word(text.substr(word_begin, cp.begin - word_begin));
        in_word = false;
      }
      // Copies the source bytes instead of encoding the value again, which keeps malformed bytes
      // as they were.
      out.append(text.substr(cp.begin, cp.end - cp.begin));
    }
    at = cp.end;
  }
  // A word at the very end has no non-letter after it to trigger the masking above.
  if (in_word) {
    out += mask_profane_word(text.substr(word_begin));
  }
  return out;
}

}  // namespace tamsu::transcript
