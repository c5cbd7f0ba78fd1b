/*
 * Changes the text and times of transcript segments while keeping the word list in step with them.
 * A segment either has no words or has words that spell its text, joined by single spaces, with
 * times inside its bounds. Text edits carry old word times over where they can and drop the word
 * list where they can't. The cutting functions work in place and give a word to the side where it
 * starts, so splitting a segment takes one copy for the head and one for the tail.
 */
#include <algorithm>
#include <cstddef>

#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

std::string join_with_spaces(const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      joined.push_back(' ');
    }
    joined += pieces[i];
  }
  return joined;
}

// Splits at every U+0020 and keeps the empty pieces that doubled, leading or
// trailing spaces leave, so the piece count tells such texts apart.
std::vector<std::string> split_at_spaces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t space = text.find(' ', begin);
    if (space == std::string_view::npos) {
      pieces.emplace_back(text.substr(begin));
      return pieces;
    }
    pieces.emplace_back(text.substr(begin, space - begin));
    begin = space + 1;
  }
}

// The segment's start must not exceed its end, or std::clamp is undefined; callers settle the
// bounds first. Each word's start is clamped before its end, which uses it as the lower limit.
void clamp_words(Segment& segment) {
  for (Word& word : segment.words) {
    word.start_ms = std::clamp(word.start_ms, segment.start_ms, segment.end_ms);
    word.end_ms = std::clamp(word.end_ms, word.start_ms, segment.end_ms);
  }
}

bool any_word_starts_before(const Segment& segment, std::uint32_t cut_ms) {
  return std::any_of(segment.words.begin(), segment.words.end(),
                     [&](const Word& word) { return word.start_ms < cut_ms; });
}

}  // namespace

// A segment without words passes whatever its text and bounds. Words may overlap or be out of
// order, as each is only checked against the segment.
bool segment_words_consistent(const Segment& segment) {
  if (segment.words.empty()) {
    return true;
  }
  if (detail::join_word_texts(segment.words) != segment.text) {
    return false;
  }
  for (const Word& word : segment.words) {
    if (segment.start_ms > word.start_ms || word.start_ms > word.end_ms ||
        word.end_ms > segment.end_ms) {
      return false;
    }
  }
  return true;
}

// Replaces the text and matches new words to old ones by alignment key, so that matched words keep
// their times. The words are cleared when too few match or the new spacing can't be rebuilt from
// them.
void apply_segment_text_edits(Segment& segment, std::string_view new_text) {
  if (segment.text == new_text) {
    return;
  }
  for (const Word& word : segment.words) {
    // A word that itself holds a space can't be paired with single split words, so the edit goes
    // by piece count instead.
    if (word.text.find(' ') != std::string::npos) {
      realign_word_timings(segment, new_text);
      return;
    }
  }

  const std::vector<Word>& old_words = segment.words;
  const std::vector<std::string> new_words = split_words(new_text);
  const std::size_t m = old_words.size();
  const std::size_t k = new_words.size();

  std::vector<std::string> old_keys;
  old_keys.reserve(m);
  for (const Word& word : old_words) {
    old_keys.push_back(alignment_key(word.text));
  }
  std::vector<std::string> new_keys;
  new_keys.reserve(k);
  for (const std::string& word : new_words) {
    new_keys.push_back(alignment_key(word));
  }
  // Each entry belongs to a new word and holds the index of the old word whose times it takes, or
  // nothing.
  const std::vector<std::optional<std::size_t>> taken = align_word_sequences(old_keys, new_keys);
  std::size_t matched = 0;
  std::optional<std::size_t> first_matched_old;
  for (const std::optional<std::size_t>& old_index : taken) {
    if (!old_index) {
      continue;
    }
    ++matched;
    if (!first_matched_old) {
      first_matched_old = old_index;
    }
  }

  std::vector<Word> result;
  // At least half of the new words must match: with five, two are too few (4 < 5) and three are
  // enough. The joined words must also equal the text exactly, so doubled spaces drop the timings.
  const bool keep_words = m > 0 && join_with_spaces(new_words) == new_text && 2 * matched >= k;
  if (keep_words) {
    result.reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
      Word word{new_words[j], 0, 0};
      if (taken[j]) {
        word.start_ms = old_words[*taken[j]].start_ms;
        word.end_ms = old_words[*taken[j]].end_ms;
      } else if (j > 0) {
        // An unmatched word gets no duration and sits where the previous one ends: after a word at
        // 100 to 150 it becomes 150 to 150.
        word.start_ms = result[j - 1].end_ms;
        word.end_ms = word.start_ms;
      } else {
        // k > 0 and at least half matched, so some word did match.
        word.start_ms = old_words[*first_matched_old].start_ms;
        word.end_ms = word.start_ms;
      }
      result.push_back(std::move(word));
    }
  }
  // old_words refers to this list, so it is replaced only after the last time has been read from
  // it.
  segment.words = std::move(result);
  segment.text = std::string(new_text);
}

// Keeps each word's times and its number of space-separated pieces, and changes only the spelling.
// "New York" and "is" need three pieces, so "Old York was" becomes "Old York" and "was". If the
// pieces don't fit, the text is still replaced but the words are dropped.
void realign_word_timings(Segment& segment, std::string_view new_text) {
  if (segment.text == new_text) {
    return;
  }
  const std::vector<std::string> pieces = split_at_spaces(new_text);
  segment.text = std::string(new_text);
  if (segment.words.empty()) {
    return;
  }

  std::size_t wanted = 0;
  for (const Word& word : segment.words) {
    wanted += static_cast<std::size_t>(std::count(word.text.begin(), word.text.end(), ' ')) + 1;
  }
  // Besides the count, an empty piece or one with other white space rules the match out.
  bool fits = wanted == pieces.size();
  for (std::size_t p = 0; fits && p < pieces.size(); ++p) {
    fits = !pieces[p].empty() && !detail::contains_white_space(pieces[p]);
  }
  if (!fits) {
    segment.words.clear();
    return;
  }

  std::size_t next = 0;
  for (Word& word : segment.words) {
    const std::size_t count =
        static_cast<std::size_t>(std::count(word.text.begin(), word.text.end(), ' ')) + 1;
    // The counts add up to the number of pieces, as checked above, so these indexes stay in range.
    std::string text = pieces[next];
    for (std::size_t p = 1; p < count; ++p) {
      text.push_back(' ');
      text += pieces[next + p];
    }
    next += count;
    word.text = std::move(text);
  }
}

// An end before the start gives a segment of zero length at the start, which keeps the bounds
// valid for clamping the words.
void clamp_segment_bounds(Segment& segment, std::uint32_t start_ms, std::uint32_t end_ms) {
  segment.start_ms = start_ms;
  segment.end_ms = std::max(start_ms, end_ms);
  clamp_words(segment);
}

// Keeps the part before the cut. It returns false and leaves the segment alone if that starts at
// or after the cut.
bool truncate_segment_at(Segment& segment, std::uint32_t cut_ms) {
  if (segment.start_ms >= cut_ms) {
    return false;
  }
  // A segment the recogniser timed every word of at or after the cut (all
  // at its end, as it does with short segments) still began before it: it
  // stays whole, its words clamped to the cut, rather than being lost.
  if (any_word_starts_before(segment, cut_ms)) {
    std::erase_if(segment.words, [&](const Word& word) { return word.start_ms >= cut_ms; });
    segment.text = detail::join_word_texts(segment.words);
  }
  segment.end_ms = std::max(std::min(segment.end_ms, cut_ms), segment.start_ms);
  // Shortens a word that runs over the cut: with a cut at 3000, a word from 2800 to 3200 ends at
  // 3000.
  clamp_words(segment);
  return true;
}

// Keeps the part from the cut on, the counterpart of truncate_segment_at. On false the segment is
// unchanged and there is no tail; a segment without words that starts before the cut is such a
// case, as its text can't be divided.
bool tail_segment_at(Segment& segment, std::uint32_t cut_ms) {
  if (segment.start_ms >= cut_ms) return true;
  // With no word before the cut the head keeps the segment whole.
  if (!any_word_starts_before(segment, cut_ms)) return false;
  const auto first_after = std::find_if(segment.words.begin(), segment.words.end(),
                                        [&](const Word& word) { return word.start_ms >= cut_ms; });
  if (first_after == segment.words.end()) return false;
  std::erase_if(segment.words, [&](const Word& word) { return word.start_ms < cut_ms; });
  segment.text = detail::join_word_texts(segment.words);
  // Words need not be in time order, so the earliest remaining start is searched for. The list
  // can't be empty here, since a word at or after the cut was found.
  std::uint32_t start = segment.words.front().start_ms;
  for (const Word& word : segment.words) start = std::min(start, word.start_ms);
  segment.start_ms = start;
  segment.end_ms = std::max(segment.end_ms, start);
  clamp_words(segment);
  return true;
}

// Times smaller than the shift become 0 instead of wrapping: a shift of 1000 turns 400 into 0 and
// 2500 into 1500.
void shift_segment_earlier(Segment& segment, std::uint32_t ms) {
  auto earlier = [ms](std::uint32_t t) { return t > ms ? t - ms : 0; };
  segment.start_ms = earlier(segment.start_ms);
  segment.end_ms = earlier(segment.end_ms);
  for (Word& word : segment.words) {
    word.start_ms = earlier(word.start_ms);
    word.end_ms = earlier(word.end_ms);
  }
}

std::vector<Segment> retain_segments_by_mask(std::vector<Segment> segments,
                                             const std::vector<bool>& mask) {
  std::vector<Segment> kept;
  kept.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A mask that is too short keeps the segments beyond its end, and surplus mask entries are
    // ignored.
    if (i >= mask.size() || mask[i]) {
      kept.push_back(std::move(segments[i]));
    }
  }
  return kept;
}

namespace detail {

// Sets the spelling that segment_words_consistent compares with the text: exactly one space
// between words, with nothing trimmed.
std::string join_word_texts(const std::vector<Word>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      joined.push_back(' ');
    }
    joined += words[i].text;
  }
  return joined;
}

}  // namespace detail
}  // namespace tamsu::transcript
