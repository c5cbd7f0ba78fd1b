/*
 * Compares lists of timed words, finds where two of them agree, and turns words into transcript
 * segments. Words are matched by their normalized form, so the matching functions see neither raw
 * text nor, in most steps, punctuation. Agreement and anchor results are counts of words up to and
 * including the matched one, ready to be used as cut positions. On the output side, joined words
 * become an interim segment, while a final segment is built word by word, sent as an event and
 * then recorded. The code keeps no state between calls; just the emitting coroutine changes
 * something outside itself, the caller's list of finals.
 */
#include "tamsu/providers-local/live_words.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "tamsu/transcript/profanity.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::providers_local {
namespace {

using records::Segment;
using records::Word;

// The result has one entry per word, empty forms included, so an index into the words is also an
// index into their forms.
std::vector<std::string> forms_of(std::span<const TimedWord> words) {
  std::vector<std::string> forms;
  forms.reserve(words.size());
  for (const TimedWord& word : words) {
    forms.push_back(transcript::normalize_word(word.text));
  }
  return forms;
}

// |a - b| without overflow: the true difference always fits 64 unsigned
// bits.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, which cancels out for negative inputs: 5 and -3 give 5
  // - (2^64 - 3), which is 8.
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// b - a, held to the 64-bit range.
std::int64_t saturating_difference(std::int64_t b, std::int64_t a) {
  std::int64_t result = 0;
  // The builtin reports when the true difference does not fit; the comparison then tells which end
  // of the range was passed.
  if (__builtin_sub_overflow(b, a, &result)) {
    return b > a ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

// Clamping comes before the cast because a bare cast would wrap: -50 becomes 0 and 5000000000
// becomes 4294967295.
std::uint32_t ms_to_u32(std::int64_t ms) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The time a word ends at for a cut: its end, or the next word's start when
// the words overlap.
std::int64_t cut_time(std::span<const TimedWord> words, std::size_t i) {
  std::int64_t end = words[i].end_ms;
  // The last word has no successor and keeps its own end. A word from 1000 to 1500 followed by one
  // starting at 1400 is cut at 1400.
  if (i + 1 < words.size()) {
    end = std::min(end, words[i + 1].start_ms);
  }
  return end;
}

// A possible agreement: the run starts at index f of the new words and index k of the previous
// ones, and offset is the distance between those two start times.
struct Candidate {
  std::uint64_t offset = 0;
  std::size_t run = 0;
  std::size_t f = 0;
  std::size_t k = 0;
};

// Orders by smallest offset, then longest run, then earliest f, then earliest k. An exact tie
// returns false, so the choice does not depend on the order in which candidates are tried.
bool better(const Candidate& c, const std::optional<Candidate>& best) {
  if (!best) {
    return true;
  }
  if (c.offset != best->offset) {
    return c.offset < best->offset;
  }
  if (c.run != best->run) {
    return c.run > best->run;
  }
  if (c.f != best->f) {
    return c.f < best->f;
  }
  return c.k < best->k;
}

// Entries must be lower case and free of outer punctuation, because they are compared with a
// trimmed and folded core.
constexpr std::array<std::string_view, 8> kFillerWords = {"um",  "uh",  "umm", "uhh",
                                                          "uhm", "erm", "hmm", "mm"};

}  // namespace

// Two words whose forms are both empty count as equal, so differing punctuation does not end the
// prefix.
std::size_t common_prefix_length(std::span<const TimedWord> previous,
                                 std::span<const TimedWord> next) {
  std::size_t n = 0;
  while (n < previous.size() && n < next.size() &&
         transcript::normalize_word(previous[n].text) == transcript::normalize_word(next[n].text)) {
    ++n;
  }
  return n;
}

// Covers the half-open index range from..to, with to held to the list's size. Words with an empty
// form are ignored, and an empty range or one of pure punctuation gives nullopt. The end is that
// of the last counted word, not the largest end in the range.
std::optional<TimeSpan> skipped_span(std::span<const TimedWord> words, std::size_t from,
                                     std::size_t to) {
  to = std::min(to, words.size());
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (transcript::normalize_word(words[i].text).empty()) {
      continue;
    }
    if (!first) {
      first = i;
    }
    last = i;
  }
  if (!first) {
    return std::nullopt;
  }
  return TimeSpan{words[*first].start_ms, words[last].end_ms};
}

// Tries each pair of start positions beyond the prefix, keeps the best run of equal forms, and
// then checks that what was skipped before the run is plausible in time.
std::optional<Agreement> agree_hypotheses(std::span<const TimedWord> previous,
                                          std::span<const TimedWord> next, std::size_t prefix) {
  const std::vector<std::string> pf = forms_of(previous);
  const std::vector<std::string> nf = forms_of(next);
  const std::size_t p = pf.size();
  const std::size_t q = nf.size();
  // Without new words past the prefix there is nothing to agree on. A prefix that covers the
  // previous words ends in nullopt too, as the inner loop never runs.
  if (prefix >= q) {
    return std::nullopt;
  }
  const auto tolerance = static_cast<std::uint64_t>(kAgreementToleranceMs);

  std::optional<Candidate> best;
  for (std::size_t f = prefix; f < q; ++f) {
    for (std::size_t k = prefix; k < p; ++k) {
      const std::uint64_t offset = distance(previous[k].start_ms, next[f].start_ms);
      if (offset > tolerance) {
        continue;
      }
      std::size_t run = 0;
      // An empty form ends the run, since punctuation alone is no evidence that the same words
      // were heard.
      while (k + run < p && f + run < q && !nf[f + run].empty() && pf[k + run] == nf[f + run]) {
        ++run;
      }
      // The run holds only as far as its words still sit at about the same
      // time in both hypotheses.
      while (run > 0 &&
             distance(previous[k + run - 1].start_ms, next[f + run - 1].start_ms) > tolerance) {
        // Trimming works from the end and stops at the first pair within the tolerance, so a pair
        // inside the run may still lie further apart.
        --run;
      }
      // The minimum is tested after trimming, so a long match in text can still be dropped for its
      // times.
      if (run < kAgreementRunMinimum) {
        continue;
      }
      const Candidate candidate{offset, run, f, k};
      if (better(candidate, best)) {
        best = candidate;
      }
    }
  }
  if (!best) {
    return std::nullopt;
  }

  // New words ahead of the run are accepted just when previous words were skipped over the same
  // stretch of time; touching ends count as overlap. Skipped previous words with no new
  // counterpart do not prevent agreement.
  const auto previous_span = skipped_span(previous, prefix, best->k);
  const auto new_span = skipped_span(next, prefix, best->f);
  const bool overlapping = previous_span && new_span &&
                           previous_span->start_ms <= new_span->end_ms &&
                           new_span->start_ms <= previous_span->end_ms;
  if (new_span && !overlapping) {
    return std::nullopt;
  }
  // Indices become counts: a run of 3 starting at index 1 gives 4.
  return Agreement{best->f + best->run, best->k + best->run};
}

// Both words must have their cut time within lo..hi, ends included, and the two cut times may
// differ by at most the tolerance. The latest fitting word of next wins.
std::optional<TimeAnchor> find_time_anchor(std::span<const TimedWord> last,
                                           std::span<const TimedWord> next, std::int64_t lo,
                                           std::int64_t hi, std::int64_t tolerance_ms) {
  const std::vector<std::string> lf = forms_of(last);
  // A negative tolerance is taken as 0; cast directly, it would become a huge unsigned number and
  // match anything.
  const std::uint64_t tolerance = tolerance_ms < 0 ? 0 : static_cast<std::uint64_t>(tolerance_ms);
  // The decrement happens in the condition, so the body sees size - 1 down to 0 and an empty list
  // is skipped without the unsigned index wrapping.
  for (std::size_t idx = next.size(); idx-- > 0;) {
    const std::int64_t e = cut_time(next, idx);
    if (e < lo || e > hi) {
      continue;
    }
    const std::string form = transcript::normalize_word(next[idx].text);
    if (form.empty()) {
      continue;
    }
    // If several words of last fit, the one nearest the front is taken.
    for (std::size_t j = 0; j < last.size(); ++j) {
      const std::int64_t f = cut_time(last, j);
      if (lf[j] == form && distance(e, f) <= tolerance && lo <= f && f <= hi) {
        return TimeAnchor{idx + 1, j + 1};
      }
    }
  }
  return std::nullopt;
}

// Runs keep the input order and are never empty, which with_left_out relies on when it reads their
// front and back.
std::vector<std::vector<TimedWord>> split_at_pauses(std::span<const TimedWord> words,
                                                    std::int64_t gap_ms) {
  std::vector<std::vector<TimedWord>> runs;
  for (std::size_t j = 0; j < words.size(); ++j) {
    // The test for index 0 must come first: it guards the access to the previous word and makes
    // sure a run exists to append to. Overlapping words give a negative gap.
    if (j == 0 || saturating_difference(words[j].start_ms, words[j - 1].end_ms) >= gap_ms) {
      runs.emplace_back();
    }
    runs.back().push_back(words[j]);
  }
  return runs;
}

// Puts runs of left-out words back among the words by time, each run as a block.
std::vector<TimedWord> with_left_out(std::span<const TimedWord> words,
                                     std::span<const TimedWord> left_out, std::int64_t gap_ms) {
  const std::vector<std::vector<TimedWord>> runs = split_at_pauses(left_out, gap_ms);
  // For each run, the number of words that go before it. The scan position never moves back, so
  // places never decrease and the copied ranges below stay valid. With words at 0, 4500, 4520 and
  // 6000, a run whose last word starts at 4600 gets place 3.
  std::vector<std::size_t> places;
  std::size_t at = 0;
  for (const auto& run : runs) {
    while (at < words.size() && words[at].start_ms <= run.back().start_ms) ++at;
    places.push_back(at);
  }
  std::vector<TimedWord> out;
  out.reserve(words.size() + left_out.size());
  std::size_t next = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(next),
               words.begin() + static_cast<std::ptrdiff_t>(places[r]));
    next = places[r];
    // The words up to the next run's place that start on its sound were
    // held onto it from before it.
    std::vector<std::string> held;
    if (r + 1 < runs.size()) {
      // These words follow the current run in the output, so a run word with the same form would
      // appear twice. The last run has no successor and is copied whole.
      for (std::size_t i = places[r]; i < places[r + 1]; ++i) {
        if (words[i].start_ms >= runs[r + 1].front().start_ms) {
          held.push_back(transcript::normalize_word(words[i].text));
        }
      }
    }
    for (const TimedWord& word : runs[r]) {
      // A held form removes all its occurrences from this run.
      if (std::find(held.begin(), held.end(), transcript::normalize_word(word.text)) ==
          held.end()) {
        out.push_back(word);
      }
    }
  }
  // Without any runs next is still 0, so this copies the words unchanged.
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
  return out;
}

// Takes the first word's start and the last word's end as they are, without searching for the
// extremes.
std::optional<JoinedWords> join_words(std::span<const TimedWord> words) {
  if (words.empty()) {
    return std::nullopt;
  }
  JoinedWords joined{{}, words.front().start_ms, words.back().end_ms};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      joined.text.push_back(' ');
    }
    joined.text.append(transcript::trim_white_space(words[i].text));
  }
  return joined;
}

// Masks the joined text as a whole and leaves the segment's word list empty.
std::optional<Segment> interim_segment(std::span<const TimedWord> words) {
  const auto joined = join_words(words);
  if (!joined) {
    return std::nullopt;
  }
  Segment segment;
  segment.text = transcript::mask_profanity(joined->text);
  segment.start_ms = ms_to_u32(joined->start_ms);
  segment.end_ms = ms_to_u32(joined->end_ms);
  return segment;
}

// Masks word by word and drops words that are blank after trimming; if none remain there is no
// segment.
std::optional<Segment> final_segment(std::span<const TimedWord> words) {
  Segment segment;
  for (const TimedWord& word : words) {
    // The trimmed text is a view into this string, so the string has to live until the word is
    // copied below.
    const std::string masked = transcript::mask_profanity(word.text);
    const std::string_view text = transcript::trim_white_space(masked);
    if (text.empty()) {
      continue;
    }
    segment.words.push_back(
        Word{std::string(text), ms_to_u32(word.start_ms), ms_to_u32(word.end_ms)});
  }
  if (segment.words.empty()) {
    return std::nullopt;
  }
  // The maximum keeps the end from falling before the start: a first start of 5000 with a last end
  // of 2000 gives 5000 for both.
  const std::uint32_t start = segment.words.front().start_ms;
  transcript::clamp_segment_bounds(segment, start, std::max(start, segment.words.back().end_ms));
  // Building the text from the kept words makes it agree with the word list.
  for (std::size_t i = 0; i < segment.words.size(); ++i) {
    if (i > 0) {
      segment.text.push_back(' ');
    }
    segment.text += segment.words[i].text;
  }
  return segment;
}

// The parameters refer to the caller's objects, which must stay alive until the coroutine has
// finished. Without a segment it neither sends nor records.
boost::asio::awaitable<void> emit_final(std::span<const TimedWord> words,
                                        const runtime::Sender<StreamEvent>& events,
                                        std::vector<Segment>& finals) {
  std::optional<Segment> segment = final_segment(words);
  if (!segment) {
    co_return;
  }
  // g++ 12 may destroy temporaries of a co_await expression twice: build
  // the awaitable first. A receiver that is gone is not an error; the final
  // list still records the segment.
  auto sending = events.send(StreamEvent{FinalEvent{*segment}});
  const auto sent = co_await std::move(sending);
  static_cast<void>(sent);
  finals.push_back(std::move(*segment));
}

// The whole core has to match, so inner characters count: "umm-hmm" is no filler, and neither is a
// word that trims to nothing.
bool is_filler_word(std::string_view word) {
  // Only A to Z fold: "ÜMM" is no "umm".
  std::string core(transcript::trim_to_alphanumeric(word));
  for (char& c : core) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return std::find(kFillerWords.begin(), kFillerWords.end(), core) != kFillerWords.end();
}

}  // namespace tamsu::providers_local
