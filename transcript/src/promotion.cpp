/*
 * Finds microphone lines that repeat what the system track says, measures how common they are, and
 * turns live lines into a session transcript without the copies. Lines are compared through keys
 * of normalised words and word pairs, which point back into the line list by index, so keys and
 * lines must come from the same list. The search for a system line is limited to a stretch of time
 * around the microphone line, looked up in a sorted index of start times. What is left is sorted
 * into chunks, with times counted from the start of each chunk.
 */
#include "tamsu/transcript/promotion.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <span>

#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {
namespace {

using records::Track;

// The window is lopsided: a system line may start up to 2 s after the microphone line but up to 8
// s before it. Both limits are inclusive.
constexpr std::uint32_t kNearAfterMs = 2000;
constexpr std::uint32_t kNearBeforeMs = 8000;
constexpr std::uint32_t kBleedWindowMs = 20000;
constexpr float kCoverage = 0.75F;
// Compared with "at least": 3 shared pairs of 5 give 0.6 and pass, 2 of 5 do not.
constexpr double kSharedPairs = 0.6;

// For a microphone line at 10000 ms this accepts system lines starting from 2000 to 12000. The
// times are unsigned, so the later one must be the one subtracted from. near_from and near_to
// express the same window and have to change with it.
bool near(const LiveLine& mic, const LiveLine& system) {
  if (system.start_ms >= mic.start_ms) return system.start_ms - mic.start_ms <= kNearAfterMs;
  return mic.start_ms - system.start_ms <= kNearBeforeMs;
}

bool has_run(const std::vector<std::string>& haystack, const std::vector<std::string>& run) {
  // The standard search finds an empty run anywhere, so without this test a line with no words
  // would match every system line.
  if (run.empty() || run.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), run.begin(), run.end()) != haystack.end();
}

// The whole must not be zero. The rates return early when no line was counted, and the duplicate
// search tests for empty pair lists first.
double share(std::size_t part, std::size_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

// How late after the far end says a word its echo can still begin on the
// microphone: the longest echo path the echo direction looks for, and the
// live engines' word timing on two separately decoded tracks.
constexpr std::uint32_t kEchoPathMs = 500;
// Added on top of the echo path: a far-end word starting at 4000 ms allows an echo beginning at
// 5000 ms, but not at 5001.
constexpr std::uint32_t kWordTimingMs = 500;

// Whether the microphone line `mic` (comparison words `w`) starts early
// enough to be the echo of the system line's copy of its words: no later
// than that copy of its first word (the system line's end when its words
// carry no times or that word is not among them) plus an echo path. A user
// who says the far end's words again once it has finished is no echo.
bool echo_can_reach(const LiveLine& mic, const std::vector<std::string>& w,
                    const LiveLine& system) {
  std::uint32_t said = system.end_ms;
  if (!w.empty()) {
    const std::vector<std::string> first = {w.front()};
    for (const records::Word& word : system.words) {
      // One timed word can normalise to nothing, which is skipped, or to several words, of which
      // only the first is compared.
      const std::vector<std::string> spoken = split_words(normalize_for_compare(word.text));
      // The latest copy of the word, so that a word said twice never
      // shortens the reach.
      if (!spoken.empty() && prefix_coverage(first, {spoken.front()}) >= 1.0F) {
        said = word.start_ms;
      }
    }
  }
  // Saturating sums, because a limit that wrapped round near the largest time would become tiny
  // and rule out a real echo.
  return mic.start_ms <= add_ms_saturating(add_ms_saturating(said, kEchoPathMs), kWordTimingMs);
}

// Items by their start times, to find those starting within a stretch
// without a scan: by start, items starting together in their given order.
class TimeOrder {
 public:
  // Sorts positions instead of the items. Starts of 500, 100 and 500 give the positions 1, 0, 2
  // beside the sorted starts 100, 500, 500.
  explicit TimeOrder(std::vector<std::uint32_t> starts) : order_(starts.size()) {
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
    sorted_.reserve(order_.size());
    for (std::size_t i : order_) sorted_.push_back(starts[i]);
  }

  // The positions of the items starting in [lo, hi], in time order.
  std::span<const std::size_t> within(std::uint64_t lo, std::uint64_t hi) const {
    if (lo > hi) return {};
    // Both searches run on the sorted starts, and the offsets found are then applied to the
    // positions. The result is a view into this object and must not outlive it.
    const auto first = std::lower_bound(sorted_.begin(), sorted_.end(), lo,
                                        [](std::uint32_t s, std::uint64_t v) { return s < v; });
    const auto last = std::upper_bound(first, sorted_.end(), hi,
                                       [](std::uint64_t v, std::uint32_t s) { return v < s; });
    return {order_.data() + (first - sorted_.begin()), order_.data() + (last - sorted_.begin())};
  }

  // The same in the items' given order, into `out`.
  void within_in_given_order(std::uint64_t lo, std::uint64_t hi,
                             std::vector<std::size_t>& out) const {
    const auto found = within(lo, hi);
    // Replaces the old content, so callers can reuse one buffer from line to line.
    out.assign(found.begin(), found.end());
    std::sort(out.begin(), out.end());
  }

 private:
  // Runs in step with sorted_: entry i is the original position of the item whose start is
  // sorted_[i].
  std::vector<std::size_t> order_;
  std::vector<std::uint32_t> sorted_;
};

// The starts of the system lines near a microphone line starting at
// `mic_start` (as `near`), and of those later than near but within 8 s.
std::uint64_t near_from(std::uint32_t mic_start) {
  // Stops at zero for lines in the first 8 s, where the subtraction would wrap.
  return mic_start > kNearBeforeMs ? mic_start - kNearBeforeMs : 0;
}
// Widened to 64 bits before adding, so a start near the 32-bit limit cannot wrap.
std::uint64_t near_to(std::uint32_t mic_start) { return std::uint64_t{mic_start} + kNearAfterMs; }
std::uint64_t late_from(std::uint32_t mic_start) {
  // One past the near window, so that no system line falls in both. For a microphone line at 10000
  // ms, near ends at 12000 and late runs from 12001 to 18000.
  return std::uint64_t{mic_start} + kNearAfterMs + 1;
}
std::uint64_t late_to(std::uint32_t mic_start) { return std::uint64_t{mic_start} + kNearBeforeMs; }

// The positions this index gives back count within system_keys, not within lines; the key's own
// line index leads on to the line.
TimeOrder system_key_times(const std::vector<LiveLine>& lines,
                           const std::vector<const CompareKey*>& system_keys) {
  std::vector<std::uint32_t> starts;
  starts.reserve(system_keys.size());
  for (const CompareKey* key : system_keys) starts.push_back(lines[key->line].start_ms);
  return TimeOrder(std::move(starts));
}

// The pooled check over `group`, the near system lines in time order.
std::optional<std::size_t> pooled_in_group(const CompareKey& mic,
                                           const std::vector<LiveLine>& lines,
                                           const std::vector<const CompareKey*>& system_keys,
                                           std::span<const std::size_t> group) {
  const std::size_t n = mic.words.size();
  // Under two lines there is nothing to pool, and shorter microphone lines would match by chance
  // too easily in the joined words.
  if (n < 4 || group.size() < 2) return std::nullopt;
  const LiveLine& mic_line = lines[mic.line];
  std::vector<std::string> pool;
  for (std::size_t k : group) {
    pool.insert(pool.end(), system_keys[k]->words.begin(), system_keys[k]->words.end());
  }
  // The words must turn up in order across the joined lines, which is why the group has to come in
  // time order. The allowance grows with length: 0 for 4 or 5 words, 1 for 6 to 11, 2 for 12.
  if (!matches_in_order(mic.words, pool, n / 6)) return std::nullopt;
  const auto distance = [&](std::size_t k) {
    // Signed 64-bit values, since a system line may start on either side of the microphone line.
    return std::llabs(static_cast<long long>(lines[system_keys[k]->line].start_ms) -
                      static_cast<long long>(mic_line.start_ms));
  };
  std::size_t best = group.front();
  for (std::size_t k : group) {
    // Strictly closer wins, so on a tie, such as 9000 and 11000 around 10000, the earlier line is
    // taken.
    if (distance(k) < distance(best)) best = k;
  }
  return best;
}

}  // namespace

// Makes one key for every line, even one with no words, so the keys stay in line order.
std::vector<CompareKey> build_compare_keys(const std::vector<LiveLine>& lines) {
  std::vector<CompareKey> keys;
  keys.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CompareKey key;
    key.text = normalize_for_compare(lines[i].text);
    key.words = split_words(key.text);
    key.bigrams = word_bigrams(key.words);
    key.line = i;
    keys.push_back(std::move(key));
  }
  return keys;
}

// Sweeps the spans by start with a cursor at the furthest end so far. With spans 0 to 1000, 500 to
// 3000 and 6000 to 7000, a total of 10000 and a minimum of 2000, the gaps are 3000 to 6000 and
// 7000 to 10000. A gap exactly as long as the minimum is not reported.
std::vector<TranscriptGap> find_transcript_gaps(std::vector<TranscriptGap> spans,
                                                std::uint32_t total_ms, std::uint32_t min_gap_ms) {
  std::vector<TranscriptGap> gaps;
  if (total_ms == 0) return gaps;
  // Empty and reversed spans cover nothing, and a reversed one could open a gap at a start it does
  // not really cover.
  std::erase_if(spans, [](const TranscriptGap& span) { return span.start_ms >= span.end_ms; });
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::uint32_t cursor = 0;
  for (const TranscriptGap& span : spans) {
    // A sum that wrapped round would be small and report a gap where there is none.
    if (span.start_ms > add_ms_saturating(cursor, min_gap_ms))
      gaps.push_back({cursor, span.start_ms});
    // A span can end inside an earlier, longer one, so the cursor must never move back.
    cursor = std::max(cursor, span.end_ms);
  }
  // Spans may run past the total, where the plain subtraction would wrap.
  const std::uint32_t rest = total_ms > cursor ? total_ms - cursor : 0;
  if (rest > min_gap_ms) gaps.push_back({cursor, total_ms});
  return gaps;
}

// Gives the share, from 0 to 1, of microphone lines with at least four words that look like copies
// of the system track. A line counts as a copy only when its words are found in the window and
// enough of its neighbouring pairs are found too. With no line long enough the result is 0.
float measure_promote_quality(const std::vector<LiveLine>& lines) {
  std::vector<std::vector<std::string>> words;
  words.reserve(lines.size());
  // Normalised once and indexed like lines, because a system line falls into the windows of many
  // microphone lines.
  for (const LiveLine& line : lines) words.push_back(split_words(normalize_for_compare(line.text)));
  std::vector<std::size_t> system_lines;
  std::vector<std::uint32_t> system_starts;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    if (lines[j].track != Track::System) continue;
    // Filled together with the starts, so a position from the time index leads back to the line.
    system_lines.push_back(j);
    system_starts.push_back(lines[j].start_ms);
  }
  const TimeOrder times(std::move(system_starts));
  std::size_t counted = 0;
  std::size_t bled = 0;
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].track != Track::Mic || words[i].size() < 4) continue;
    ++counted;
    // The window reaches 20 s both ways: a line at 30000 ms looks at system lines starting from
    // 10000 to 50000.
    const std::uint32_t lo =
        lines[i].start_ms > kBleedWindowMs ? lines[i].start_ms - kBleedWindowMs : 0;
    const std::uint32_t hi = add_ms_saturating(lines[i].start_ms, kBleedWindowMs);
    // The system lines of the window, pooled in the order given.
    times.within_in_given_order(lo, hi, found);
    std::vector<std::string> pool;
    for (std::size_t position : found) {
      const std::size_t j = system_lines[position];
      pool.insert(pool.end(), words[j].begin(), words[j].end());
    }
    if (pool.empty() || prefix_coverage(words[i], pool) < kCoverage) continue;
    // A copy of the far end says its words as it said them, side by side.
    // Words found one by one anywhere in the window are no copy: the short
    // words of a line of the user's own ("and the hiring plan for") are
    // all in any minute of the far end's speech.
    const WordPairs pairs = word_bigrams(words[i]);
    if (share(shared_pairs(pairs, word_bigrams(pool)), pairs.size()) >= kSharedPairs) ++bled;
  }
  if (counted == 0) return 0.0F;
  return static_cast<float>(share(bled, counted));
}

// Gives a position in system_keys, not a line index, or nothing. This is the lookup for a single
// line: it scans all system keys, where the passes over whole lists use the time index.
std::optional<std::size_t> find_pooled_duplicate(
    const CompareKey& mic, const std::vector<LiveLine>& lines,
    const std::vector<const CompareKey*>& system_keys) {
  if (mic.words.size() < 4 || system_keys.empty()) return std::nullopt;
  const LiveLine& mic_line = lines[mic.line];
  std::vector<std::size_t> group;
  for (std::size_t k = 0; k < system_keys.size(); ++k) {
    if (near(mic_line, lines[system_keys[k]->line])) group.push_back(k);
  }
  // pooled_in_group joins the words in the order of the group and settles ties by it, so the group
  // must be sorted by start first.
  std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
    return lines[system_keys[a]->line].start_ms < lines[system_keys[b]->line].start_ms;
  });
  return pooled_in_group(mic, lines, system_keys, group);
}

// Gives the share of microphone lines with at least four words that are covered only by joining
// near system lines; the other checks for copies are not run here.
float measure_pooled_dup_rate(const std::vector<LiveLine>& lines) {
  const std::vector<CompareKey> keys = build_compare_keys(lines);
  std::vector<const CompareKey*> system_keys;
  for (const CompareKey& key : keys) {
    // The pointers lead into keys, which must not grow or be moved from here on.
    if (lines[key.line].track == Track::System) system_keys.push_back(&key);
  }
  const TimeOrder times = system_key_times(lines, system_keys);
  std::size_t counted = 0;
  std::size_t pooled = 0;
  for (const CompareKey& key : keys) {
    const LiveLine& line = lines[key.line];
    if (line.track != Track::Mic || key.words.size() < 4) continue;
    ++counted;
    const auto group = times.within(near_from(line.start_ms), near_to(line.start_ms));
    if (pooled_in_group(key, lines, system_keys, group)) ++pooled;
  }
  if (counted == 0) return 0.0F;
  return static_cast<float>(share(pooled, counted));
}

// Looks for a partner on the system track for each microphone line, trying one check after another
// until one succeeds, then decides which of the two to drop. The echo direction may be absent or
// give no answer; the microphone line is then the one that can go. Lines that are kept stay in
// their given order.
std::vector<LiveLine> remove_cross_track_duplicates(const std::vector<LiveLine>& lines,
                                                    const EchoDirection& echo_direction) {
  const std::vector<CompareKey> keys = build_compare_keys(lines);
  std::vector<const CompareKey*> system_keys;
  for (const CompareKey& key : keys) {
    if (lines[key.line].track == Track::System) system_keys.push_back(&key);
  }
  const auto ask = [&](const LiveLine& mic, const LiveLine& system) -> std::optional<bool> {
    if (!echo_direction) return std::nullopt;
    return echo_direction(mic, system);
  };
  const TimeOrder times = system_key_times(lines, system_keys);
  // Lines are marked and removed at the end, since the keys refer to them by index.
  std::vector<bool> dropped(lines.size(), false);
  std::vector<std::size_t> near_keys;
  std::vector<std::size_t> late_keys;
  for (const CompareKey& mic : keys) {
    const LiveLine& mic_line = lines[mic.line];
    if (mic_line.track != Track::Mic) continue;
    const std::vector<std::string>& w = mic.words;
    const std::size_t n = w.size();
    const CompareKey* partner = nullptr;
    bool short_reply = false;
    // The near system lines, the first in the given order that passes.
    times.within_in_given_order(near_from(mic_line.start_ms), near_to(mic_line.start_ms),
                                near_keys);
    // Takes the first match in the given order, not the closest in time. Each check below runs
    // only while no partner was found.
    const auto first_near = [&](auto&& passes) -> const CompareKey* {
      for (std::size_t k : near_keys) {
        if (passes(*system_keys[k])) return system_keys[k];
      }
      return nullptr;
    };
    if (n >= 1 && n <= 6 && !system_keys.empty()) {
      // One or two words must stand side by side in the system line. Such a short match may well
      // be the user's own reply, so it is remembered for the decision below.
      if (n <= 2) {
        partner = first_near([&](const CompareKey& s) { return has_run(s.words, w); });
        short_reply = partner != nullptr;
      } else {
        // Three or four words must all be found in order; five or six may have one miss.
        const std::size_t misses = n <= 4 ? 0 : 1;
        partner =
            first_near([&](const CompareKey& s) { return matches_in_order(w, s.words, misses); });
      }
    }
    if (partner == nullptr && n >= 5) {
      partner =
          first_near([&](const CompareKey& s) { return prefix_coverage(w, s.words) >= kCoverage; });
    }
    // Shared pairs are measured against the microphone line, so a short copy of part of a long
    // system line still counts.
    if (partner == nullptr && n >= 3 && !mic.bigrams.empty()) {
      partner = first_near([&](const CompareKey& s) {
        return !s.bigrams.empty() &&
               share(shared_pairs(mic.bigrams, s.bigrams), mic.bigrams.size()) >= kSharedPairs;
      });
    }
    if (partner == nullptr) {
      // Asks for the same window again in time order, because near_keys is in the given order and
      // pooling depends on time.
      const auto group = times.within(near_from(mic_line.start_ms), near_to(mic_line.start_ms));
      if (auto pooled = pooled_in_group(mic, lines, system_keys, group))
        partner = system_keys[*pooled];
    }
    if (partner == nullptr) {
      // No near partner. From three words on, system lines starting 2001 to 8000 ms later are
      // tried, for the case that the system line is the echo. The measures are turned round here:
      // they ask how much of the system line is in the microphone line.
      if (n < 3) continue;
      times.within_in_given_order(late_from(mic_line.start_ms), late_to(mic_line.start_ms),
                                  late_keys);
      for (std::size_t k : late_keys) {
        const CompareKey* system = system_keys[k];
        const bool pairs = !mic.bigrams.empty() && !system->bigrams.empty() &&
                           share(shared_pairs(mic.bigrams, system->bigrams),
                                 system->bigrams.size()) >= kSharedPairs;
        const bool covered =
            system->words.size() >= 5 && prefix_coverage(system->words, w) >= kCoverage;
        if (!pairs && !covered) continue;
        // Only a clear yes drops the system line; a no or a missing answer keeps both. Either way
        // the first late line that matches ends the search.
        if (ask(mic_line, lines[system->line]) == true) dropped[system->line] = true;
        break;
      }
      continue;
    }
    const std::optional<bool> system_is_echo = ask(mic_line, lines[partner->line]);
    // The system line goes only if the microphone line also holds enough of its words; otherwise
    // dropping it would lose speech that stands nowhere else.
    if (system_is_echo == true && prefix_coverage(partner->words, w) >= kCoverage) {
      dropped[partner->line] = true;
    } else if (!(short_reply && !system_is_echo.has_value()) &&
               echo_can_reach(mic_line, w, lines[partner->line])) {
      // Two cases keep the microphone line: a reply of one or two words with no answer on the
      // direction, and a line that starts too late to be an echo, such as the user repeating what
      // was said.
      dropped[mic.line] = true;
    }
  }
  std::vector<LiveLine> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!dropped[i]) kept.push_back(lines[i]);
  }
  return kept;
}

// Removes the copies, gives each remaining line to the chunk it starts in and makes its times
// relative to that chunk. Every chunk appears in the result with a microphone and a system track,
// even when both are empty.
records::SessionTranscript build_transcript_from_live(const std::vector<LiveLine>& lines,
                                                      const std::vector<LiveChunk>& chunks,
                                                      const std::string& session_id,
                                                      const std::string& provider,
                                                      std::int64_t transcribed_at_unix_seconds,
                                                      const EchoDirection& echo_direction) {
  const std::vector<LiveLine> kept = remove_cross_track_duplicates(lines, echo_direction);
  // Indexed by the chunk's place in the list, not by its chunk_index, which is only copied to the
  // output.
  std::vector<std::vector<records::Segment>> mic(chunks.size());
  std::vector<std::vector<records::Segment>> system(chunks.size());
  // The last chunk starting at or before a line; found by halving when the
  // chunks come in ascending start, as they should.
  const bool ascending =
      std::is_sorted(chunks.begin(), chunks.end(),
                     [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  const auto owner_of = [&](std::uint32_t start) -> std::optional<std::size_t> {
    if (ascending) {
      const auto after = std::upper_bound(
          chunks.begin(), chunks.end(), start,
          [](std::uint32_t t, const LiveChunk& chunk) { return t < chunk.start_ms; });
      // The search finds the first chunk starting after the line, and the one before it is the
      // owner. With chunks at 0 and 60000, a line at 60000 belongs to the second.
      if (after == chunks.begin()) return std::nullopt;
      return static_cast<std::size_t>(after - chunks.begin() - 1);
    }
    std::optional<std::size_t> owner;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      // For unsorted chunks the last one listed that has started wins, which need not be the one
      // with the latest start.
      if (chunks[c].start_ms <= start) owner = c;
    }
    return owner;
  };
  for (const LiveLine& line : kept) {
    const std::optional<std::size_t> owner = owner_of(line.start_ms);
    // A line starting before every chunk has no place to go and is left out, as are all lines when
    // there are no chunks.
    if (!owner) continue;
    const std::uint32_t offset = chunks[*owner].start_ms;
    // Word times can lie before the chunk's start; they become 0 instead of wrapping.
    const auto shift = [offset](std::uint32_t ms) { return ms > offset ? ms - offset : 0U; };
    records::Segment segment;
    // Needs no such guard, as the owner starts at or before the line.
    segment.start_ms = line.start_ms - offset;
    segment.end_ms = std::max(segment.start_ms, shift(line.end_ms));
    segment.text = line.text;
    for (const records::Word& word : line.words) {
      segment.words.push_back({word.text, shift(word.start_ms), shift(word.end_ms)});
    }
    // The bounds stay the same; the call is for the words, which must lie within the segment.
    clamp_segment_bounds(segment, segment.start_ms, segment.end_ms);
    (line.track == Track::System ? system : mic)[*owner].push_back(std::move(segment));
  }
  records::SessionTranscript transcript;
  transcript.schema_version = 1;
  transcript.session_id = session_id;
  transcript.provider = provider;
  transcript.model = provider;
  transcript.transcribed_at_unix_seconds = transcribed_at_unix_seconds;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    records::ChunkTranscript chunk;
    chunk.chunk_index = chunks[c].chunk_index;
    // Each list is moved out once, as the loop visits each chunk a single time.
    chunk.tracks.push_back({chunks[c].mic_track, chunks[c].mic_path, std::move(mic[c])});
    chunk.tracks.push_back(
        {records::TranscriptTrack::System, chunks[c].system_path, std::move(system[c])});
    transcript.chunks.push_back(std::move(chunk));
  }
  return transcript;
}

// Builds the transcript from the microphone lines alone and leaves the system track out of every
// chunk.
records::SessionTranscript build_promoted_transcript(const std::vector<LiveLine>& lines,
                                                     const std::vector<LiveChunk>& chunks,
                                                     const std::string& session_id,
                                                     const std::string& provider,
                                                     std::int64_t transcribed_at_unix_seconds) {
  std::vector<LiveLine> mic;
  for (const LiveLine& line : lines) {
    if (line.track == Track::Mic) mic.push_back(line);
  }
  // With no system lines in the list no partner can be found, so no microphone line is removed as
  // a copy and the echo direction is not asked.
  records::SessionTranscript transcript = build_transcript_from_live(
      mic, chunks, session_id, provider, transcribed_at_unix_seconds,
      [](const LiveLine&, const LiveLine&) -> std::optional<bool> { return std::nullopt; });
  for (records::ChunkTranscript& chunk : transcript.chunks) {
    // The builder adds a system track to every chunk; left in, it would stand there empty.
    std::erase_if(chunk.tracks, [](const records::TrackTranscript& track) {
      return track.track == records::TranscriptTrack::System;
    });
  }
  return transcript;
}

}  // namespace tamsu::transcript
