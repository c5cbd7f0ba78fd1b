// Operations on the transcript records (tamsu/records/transcript.hpp) that
// every pass over a transcript shares: the text conventions (whitespace,
// words, the comparison form of a word) and the edits that change a
// segment's text or bounds while keeping its word timings honest.
//
// Texts are UTF-8. An ill-formed part (common/utf8.hpp's maximal subpart)
// counts as one character that is neither whitespace nor alphanumeric and
// is copied through unchanged, so every operation takes any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tamsu/common/utf8.hpp>
#include <tamsu/records/transcript.hpp>

namespace tamsu::transcript {

using records::Segment;
using records::Word;

// The Unicode White_Space property, and the text without it at either end:
// the common layer's, so every layer trims alike.
using common::is_white_space;
using common::trim_white_space;

// An ASCII letter or digit, Alphabetic, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

// A character of a script written without spaces between words (Thai,
// Lao, Myanmar, Khmer, Chinese, Japanese and their punctuation and
// full-width forms): its text has no word edges to keep to.
bool is_no_space_character(char32_t c);

// Unicode default full lower-casing, independent of the process locale;
// a capital sigma that ends a word becomes the final form.
std::string lower_case(std::string_view text);

// A text lower-cased as `lower_case` does it, with the way back to the
// text as given: full lower-casing changes byte lengths ("İ" 2 bytes to 3,
// "ẞ" 3 to 2), so an offset found in the lower-cased text is not one in the
// original.
struct LowerCasedText {
  // Where the lower-casing changed the length, in order.
  struct Span {
    std::size_t lowered_begin = 0;
    std::size_t lowered_end = 0;
    std::size_t original_begin = 0;
    std::size_t original_end = 0;
  };
  std::string text;
  std::vector<Span> resized;
  // The original offset of a find that starts at `lowered`: a find inside
  // what one character became starts at that character.
  std::size_t original_begin(std::size_t lowered) const;
  // The original offset of a find that ends at `lowered`: a find that ends
  // inside what one character became takes that whole character.
  std::size_t original_end(std::size_t lowered) const;
};
LowerCasedText lower_case_mapped(std::string_view text);

// The maximal runs of non-whitespace characters, in order; never an empty
// word.
std::vector<std::string> split_words(std::string_view text);

// The text without the characters that are not alphanumeric at either end
// (whitespace among them); inner characters stay.
std::string_view trim_to_alphanumeric(std::string_view text);

// The comparison form of one word: trimmed, stripped of leading and trailing
// characters that are not alphanumeric, lower-cased. "Don't," gives
// "don't"; a word without any alphanumeric character gives "".
std::string normalize_word(std::string_view word);

// Only the alphanumeric characters of the word, each lower-cased on its own.
// "Don't," gives "dont".
std::string alignment_key(std::string_view word);

// As `alignment_key`, keeping apostrophes: "Don't," gives "don't". The form
// in which live hypotheses and finals are matched word by word.
std::string normalize_word_token(std::string_view word);

// Aligns two word lists by their longest common subsequence: for each entry
// of `second`, the index of the entry of `first` it is matched with, or none.
// Words match when they are equal and not empty. Where both ways keep the
// longest alignment, the walk moves on in `first`, so for "a b" against
// "b a" the second list's "b" takes index 1 and its "a" stays unmatched.
std::vector<std::optional<std::size_t>> align_word_sequences(
    const std::vector<std::string>& first, const std::vector<std::string>& second);

// True when the segment has no words, or when its words joined by single
// spaces are its text and every word lies inside the segment.
bool segment_words_consistent(const Segment& segment);

// Replaces the segment's text after an edit such as AI polishing, giving the
// new words the timings of the old words they align with (longest common
// subsequence of alignment keys). Drops the words when too few align.
void apply_segment_text_edits(Segment& segment, std::string_view new_text);

// Replaces the segment's text keeping the word timings by position, for
// edits that only change case or punctuation. Drops the words when the new
// text does not split into the same number of pieces.
void realign_word_timings(Segment& segment, std::string_view new_text);

// a + b, or the largest time when that does not fit: times past the end of
// the timeline stay there rather than wrap to its start.
inline std::uint32_t add_ms_saturating(std::uint32_t a, std::uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// Moves the segment to [start_ms, max(start_ms, end_ms)] and clamps every
// word into it.
void clamp_segment_bounds(Segment& segment, std::uint32_t start_ms, std::uint32_t end_ms);

// Cuts a segment that starts before cut_ms at it: the words that start at or
// after the cut are dropped, unless none starts before it, when they all
// stay, clamped to the cut. Returns false (leaving the segment as it was)
// when the segment starts at or after the cut.
bool truncate_segment_at(Segment& segment, std::uint32_t cut_ms);
// Its counterpart, the part from cut_ms on: a segment starting at or after
// the cut stays whole; one starting before it keeps its words that start at
// or after the cut, from the first of them (its text their texts joined).
// Returns false (leaving the segment as it was) when nothing of it lies
// after the cut: a segment starting before it without words, or without a
// word before it (which truncate_segment_at keeps whole), included.
bool tail_segment_at(Segment& segment, std::uint32_t cut_ms);
// Moves the segment and its words `ms` earlier, stopping at 0.
void shift_segment_earlier(Segment& segment, std::uint32_t ms);

// The segments whose mask entry is true; segments past the end of the mask
// are kept.
std::vector<Segment> retain_segments_by_mask(std::vector<Segment> segments,
                                             const std::vector<bool>& mask);

}  // namespace tamsu::transcript
