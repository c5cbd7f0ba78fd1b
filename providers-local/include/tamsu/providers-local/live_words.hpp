// Live words: what the live recognisers share between the timed words they
// produce and the segments they send.
//
// The Whisper streaming client re-decodes a sliding window and commits words
// once successive hypotheses agree on them (`common_prefix_length`, then
// `agree_hypotheses` beyond the prefix, and `find_time_anchor` for a forced
// commit); the transducer engines assemble words from token pieces. Both
// turn word lists into interim and final segments here, masked for
// profanity. Words are compared by their `normalize_word` form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/providers-local/speech.hpp"
#include "tamsu/records/transcript.hpp"
#include "tamsu/runtime/channel.hpp"  // boost::asio::awaitable, after <utility>

namespace tamsu::providers_local {

// One recognised word. Window time or track time as the recogniser defines
// them; lists that leave a recogniser are in track time.
struct TimedWord {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const TimedWord&) const = default;
};

// Fewest words of a run that two hypotheses must share beyond their
// common prefix to agree on it.
inline constexpr std::size_t kAgreementRunMinimum = 3;
// Most the starts of a shared word may differ between two hypotheses.
inline constexpr std::int64_t kAgreementToleranceMs = 1000;
// The silence between committed words at which the Whisper client starts a
// new final segment.
inline constexpr std::int64_t kPauseSplitMs = 2000;

// Leading positions whose words have equal forms.
std::size_t common_prefix_length(std::span<const TimedWord> previous,
                                 std::span<const TimedWord> next);

// How far two hypotheses agree beyond their common prefix of `prefix`
// words: the end of the run both share.
struct Agreement {
  // Words of the new hypothesis up to the end of the run.
  std::size_t new_count = 0;
  // Words of the previous hypothesis up to the end of the run.
  std::size_t previous_count = 0;

  bool operator==(const Agreement&) const = default;
};

// Looks beyond the prefix for the run of at least three words with equal,
// non-empty forms that both hypotheses place at about the same time
// (starts within 1000 ms); the closest in time wins, then the longest,
// then the earliest. Nothing when none is found, or when the new
// hypothesis has words before the run in a stretch of time where the
// previous one had none.
std::optional<Agreement> agree_hypotheses(std::span<const TimedWord> previous,
                                          std::span<const TimedWord> next, std::size_t prefix);

struct TimeSpan {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const TimeSpan&) const = default;
};

// From the start of the first word in [from, to) with a non-empty form to
// the end of the last such word; nothing without one.
std::optional<TimeSpan> skipped_span(std::span<const TimedWord> words, std::size_t from,
                                     std::size_t to);

// Where a forced commit may cut: the last word of the new hypothesis whose
// end (or the next word's start, when earlier) lies in [lo, hi] and that the
// last hypothesis also has, ending within `tolerance_ms` and inside
// [lo, hi] as well.
struct TimeAnchor {
  // New words up to and including the anchor.
  std::size_t new_count = 0;
  // Last-hypothesis words up to and including the matching word.
  std::size_t last_count = 0;

  bool operator==(const TimeAnchor&) const = default;
};
std::optional<TimeAnchor> find_time_anchor(std::span<const TimedWord> last,
                                           std::span<const TimedWord> next, std::int64_t lo,
                                           std::int64_t hi, std::int64_t tolerance_ms);

// Consecutive runs of the words; a run ends where the silence before the
// next word is `gap_ms` or more.
std::vector<std::vector<TimedWord>> split_at_pauses(std::span<const TimedWord> words,
                                                    std::int64_t gap_ms);

// The words of a decode with the words the decodes left out (`left_out`,
// in the order heard) put among them where they were said. A run of them
// (parted at pauses of `gap_ms`) goes after every word that starts no later
// than its last one: a word held onto the run's onset was said before it,
// whatever its time says. Such a word is the decode's reading of a left-out
// word of the run before, which then goes once, as the decode placed it.
std::vector<TimedWord> with_left_out(std::span<const TimedWord> words,
                                     std::span<const TimedWord> left_out, std::int64_t gap_ms);

struct JoinedWords {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const JoinedWords&) const = default;
};

// The trimmed texts joined with single spaces, from the first word's start
// to the last word's end; nothing for no words.
std::optional<JoinedWords> join_words(std::span<const TimedWord> words);

// The interim segment of the words: masked text, times held to 32 bits,
// no word timings.
std::optional<records::Segment> interim_segment(std::span<const TimedWord> words);

// The final segment: every word masked and trimmed, blank words dropped,
// all held inside [first start, max(first start, last end)]. Nothing when no
// word is left.
std::optional<records::Segment> final_segment(std::span<const TimedWord> words);

// Sends the final segment of the words (waiting for room; a receiver that is
// gone is no error) and appends it to `finals`, the track's list of every
// final it emitted. Sends nothing for words that make no segment. Await it
// at once: it holds its arguments by reference.
boost::asio::awaitable<void> emit_final(std::span<const TimedWord> words,
                                        const runtime::Sender<StreamEvent>& events,
                                        std::vector<records::Segment>& finals);

// "um", "uh", "umm", "uhh", "uhm", "erm", "hmm" or "mm", past punctuation at
// either end, in any ASCII case.
bool is_filler_word(std::string_view word);

}  // namespace tamsu::providers_local
