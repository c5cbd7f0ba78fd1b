// Text filters against what recognisers invent and what conversation adds
// without meaning: stock lines that models trained on subtitled video
// produce in silence ("thanks for watching"), runs of one repeated line,
// backchannel noises ("yeah", "mm-hmm") and fillers ("um", "uh").
//
// Word characters are Unicode alphanumerics throughout: a filler is only
// ever a whole word, so "Ah, Émile agreed" loses "Ah," and keeps "Émile",
// and speech in any script is never taken for a backchannel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

// The form in which utterances are compared: trimmed, leading ">" quote
// marks removed, fully lower-cased, non-alphanumeric characters removed at
// both ends (inner commas and apostrophes stay).
std::string normalize_utterance_text(std::string_view text);

// True when the normalised text is one of the stock hallucinated lines.
bool is_hallucinated_utterance(std::string_view text);

// The name of the site that subtitle-credit lines credit, inside the one
// stock line that names a site.
inline constexpr std::string_view kSubtitleCreditSite = "amara.org";

// Removes, per track, the segments whose text is a stock hallucinated line,
// then every segment but the first of each run of four or more consecutive
// segments with the same non-empty normalised text. Returns how many
// segments went in all.
std::size_t drop_hallucinated_segments(records::SessionTranscript& transcript);

// True when the text says nothing but backchannel tokens (at most six
// words), or has no word characters at all ("...").
bool is_backchannel_utterance(std::string_view text);

// Drops up to four leading filler words with the whitespace and punctuation
// after each, and capitalises what follows. Without a leading filler, the
// text trimmed. A filler is a whole word: one joined to letters by a hyphen
// ("Well-known") is part of another word and stays; a word whose every
// hyphenated part is a filler ("Mm-hmm") is one.
std::string strip_leading_fillers(std::string_view text);

// Drops the inline filler words ("um", "uh", "er", "ah", ...) with a comma
// right after them, tidies the spaces and punctuation left behind and
// capitalises a lower-case first letter. A hyphenated word stays whole
// ("ah-ha") unless each of its parts is a filler.
std::string strip_filler_words(std::string_view text);

}  // namespace tamsu::transcript
