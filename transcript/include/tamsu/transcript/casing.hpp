// Casing of live lines and recognition of sentence ends.
//
// Streaming recognisers start every line they finalise with a capital, as
// if it began a sentence, even in the middle of one. `LiveCasing` (one per
// live track, the track's casing memory) lowers that capital when the
// previous line did not end a sentence, unless the word is the pronoun "I"
// or a name: names are learned from words capitalised mid-sentence and from
// the hint texts given at creation.
//
// `ends_sentence` and `count_sentences` tell the Markdown renderer where a
// speaker's run of lines may be broken into paragraphs.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::transcript {

struct LiveCasing {
  // A line with visible text has passed through.
  bool seen_text = false;
  // The last line with visible text ended with a stop (`ends_with_stop`).
  bool previous_ended_sentence = false;
  // Learned names, compared exactly; the set only grows.
  std::set<std::string, std::less<>> proper_nouns;
};

// Starts with the capitalised words of the hints (meeting titles, attendee
// names) as known names.
LiveCasing create_live_casing(const std::vector<std::string>& hints);

// The line as it is to be stored and shown; learns from it.
std::string normalize_live_casing(LiveCasing& state, std::string_view text);

// "I", "I,", "I'm", "I'll": the word without trailing characters that are
// neither alphanumeric nor the ASCII apostrophe is "I" or starts with "I'".
bool is_pronoun_i(std::string_view word);

// The last character, past closing quotes and brackets, is . ! ? : or the
// ellipsis. False for an empty text.
bool ends_with_stop(std::string_view text);

// The word without leading and trailing characters that are neither
// alphanumeric nor the ASCII apostrophe.
std::string trim_to_word(std::string_view word);

// Whether the text ends a sentence: a stop of Latin, East Asian, Arabic or
// Indic script past closing marks; a full stop after an abbreviation ("Mr.",
// "e.g.") or an initial ("J.") does not.
bool ends_sentence(std::string_view text);

// The number of sentences: whitespace-separated tokens that end a sentence,
// and East Asian stops inside a token, each counted once.
std::size_t count_sentences(std::string_view text);

}  // namespace tamsu::transcript
