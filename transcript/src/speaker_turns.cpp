/*
 * Works out who speaks in a transcript segment from diarization turns, cuts the segment where the
 * speaker changes, and can later undo the cuts. Splitting gives each word the speaker of the
 * nearest turn, gathers equal neighbours into runs, folds runs too short to trust into their
 * neighbours, and builds one piece per remaining run. Segments without usable word timings get a
 * single speaker by overlap instead. The pieces of one segment share a split group number and
 * stand next to each other; merging and renumbering both depend on that adjacency. The functions
 * share no state and pass everything through their arguments.
 */
#include "tamsu/transcript/speaker_turns.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "tamsu/transcript/transcript.hpp"
#include "text_internal.hpp"

namespace tamsu::transcript {
namespace {

using records::Segment;
using records::Word;

// Farther than this from every turn, a word or a segment has no speaker of
// its own.
constexpr std::uint64_t kMaxTurnDistanceMs = 300;
// Runs shorter than this, or of a single word, are too short to be a turn
// of their own: usually a diarization wobble at a boundary.
constexpr std::uint32_t kMinRunSpanMs = 400;

// The turn is half-open, so its end already lies outside: for a turn of 1000 to 2000, mid 1999
// gives 0, mid 2000 gives 1 and mid 900 gives 100.
std::uint64_t distance_to_turn(std::uint64_t mid, const SpeakerTurn& turn) {
  if (mid < turn.start_ms) {
    return turn.start_ms - mid;
  }
  if (mid < turn.end_ms) {
    return 0;
  }
  return mid + 1 - turn.end_ms;
}

std::optional<std::uint32_t> word_speaker(const Word& word, const std::vector<SpeakerTurn>& turns) {
  // Summed in 64 bits, since two 32-bit times can overflow before the halving.
  const std::uint64_t mid = (std::uint64_t{word.start_ms} + word.end_ms) / 2;
  std::optional<std::uint64_t> best_distance;
  std::uint32_t best_speaker = 0;
  for (const SpeakerTurn& turn : turns) {
    const std::uint64_t distance = distance_to_turn(mid, turn);
    // The strict comparison leaves a tie with the turn listed first, and the turns need not be
    // sorted.
    if (!best_distance || distance < *best_distance) {
      best_distance = distance;
      best_speaker = turn.speaker;
    }
  }
  if (!best_distance || *best_distance > kMaxTurnDistanceMs) {
    return std::nullopt;
  }
  return best_speaker;
}

// Needs a run with at least one word, because front and back are undefined on an empty one. Times
// that run backwards count as 0, not as a huge unsigned span.
std::uint32_t run_span(const WordRun& run) {
  const Word& first = run.words.front();
  const Word& last = run.words.back();
  return last.end_ms > first.start_ms ? last.end_ms - first.start_ms : 0;
}

// A single word is short however long it lasts, while two words spanning exactly 400 ms are not.
bool is_short(const WordRun& run) { return run.words.size() < 2 || run_span(run) < kMinRunSpanMs; }

void append_run(WordRun& into, const WordRun& from) {
  into.words.insert(into.words.end(), from.words.begin(), from.words.end());
}

// Merges short runs into their neighbours until none is short or one run
// is left.
void absorb_short_runs(std::vector<WordRun>& runs) {
  // Each pass erases at least one run, so the loop ends. The shortest run goes first, which lets
  // its neighbours grow past the limit before they are judged themselves.
  while (runs.size() >= 2) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!is_short(runs[i])) {
        continue;
      }
      if (!chosen) {
        chosen = i;
        continue;
      }
      const WordRun& best = runs[*chosen];
      const std::uint32_t span = run_span(runs[i]);
      const std::uint32_t best_span = run_span(best);
      // Equal spans are settled by fewer words, then by the earlier position.
      if (span < best_span || (span == best_span && runs[i].words.size() < best.words.size())) {
        chosen = i;
      }
    }
    if (!chosen) {
      return;
    }

    const std::size_t s = *chosen;
    const std::size_t last = runs.size() - 1;
    bool into_previous = false;
    if (s == last) {
      into_previous = true;
    } else if (s > 0) {
      // A run in the middle goes to the neighbour with the longer span, the previous one on a tie:
      // between spans of 1000 and 1800 ms it joins the later. The absorbed words take the
      // receiver's speaker.
      into_previous = run_span(runs[s - 1]) >= run_span(runs[s + 1]);
    }
    std::size_t receiving = 0;
    if (into_previous) {
      append_run(runs[s - 1], runs[s]);
      receiving = s - 1;
    } else {
      WordRun& next = runs[s + 1];
      // Inserted at the front so that the words stay in spoken order.
      next.words.insert(next.words.begin(), runs[s].words.begin(), runs[s].words.end());
      // The erase below moves the next run down from s + 1 to s.
      receiving = s;
    }
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(s));

    // Removing the run between two runs of one speaker makes them neighbours: A, short B, A
    // becomes a single A. The right side is joined first, since that leaves the receiving index
    // valid for the check on the left.
    if (receiving + 1 < runs.size() && runs[receiving + 1].speaker == runs[receiving].speaker) {
      append_run(runs[receiving], runs[receiving + 1]);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(receiving) + 1);
    }
    if (receiving > 0 && runs[receiving - 1].speaker == runs[receiving].speaker) {
      append_run(runs[receiving - 1], runs[receiving]);
      runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(receiving));
    }
  }
}

// A piece without words cannot be rejoined from its words, so it counts as unsound.
bool sound_piece(const Segment& segment) {
  return !segment.words.empty() && segment_words_consistent(segment);
}

std::uint32_t length_ms(const Segment& segment) {
  return segment.end_ms > segment.start_ms ? segment.end_ms - segment.start_ms : 0;
}

}  // namespace

std::vector<Word> trimmed_nonempty_words(const std::vector<Word>& words) {
  std::vector<Word> kept;
  kept.reserve(words.size());
  for (const Word& word : words) {
    const std::string_view text = trim_white_space(word.text);
    if (!text.empty()) {
      kept.push_back(Word{std::string(text), word.start_ms, word.end_ms});
    }
  }
  return kept;
}

// Without turns the segment comes back unchanged, including a speaker it already had.
Segment assign_segment_speaker(const Segment& segment, const std::vector<SpeakerTurn>& turns) {
  Segment result = segment;
  if (turns.empty()) {
    return result;
  }

  // Speakers in order of first appearance, with their summed overlap.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> overlaps;
  for (const SpeakerTurn& turn : turns) {
    const std::uint32_t from = std::max(segment.start_ms, turn.start_ms);
    const std::uint32_t to = std::min(segment.end_ms, turn.end_ms);
    // Overlap is summed per speaker, so for a segment of 0 to 1000, turns at 0 to 300 and 700 to
    // 1000 give one speaker 600, ahead of another's single 400.
    const std::uint64_t overlap = to > from ? to - from : 0;
    auto found = std::find_if(overlaps.begin(), overlaps.end(),
                              [&](const auto& entry) { return entry.first == turn.speaker; });
    if (found == overlaps.end()) {
      overlaps.emplace_back(turn.speaker, overlap);
    } else {
      found->second += overlap;
    }
  }
  std::optional<std::uint32_t> winner;
  std::uint64_t best_overlap = 0;
  for (const auto& [speaker, overlap] : overlaps) {
    // A speaker with no overlap never wins here, and a tie stays with the one who appears first in
    // the turns.
    if (overlap > best_overlap) {
      best_overlap = overlap;
      winner = speaker;
    }
  }

  // Reached only when no turn overlaps. For a segment ending at 5000, a turn starting at 5250 is
  // near enough and one starting at 5301 is not; if none is, the existing speaker stays.
  if (!winner) {
    std::optional<std::uint64_t> best_gap;
    for (const SpeakerTurn& turn : turns) {
      std::uint64_t gap = 0;
      if (turn.start_ms > segment.end_ms) {
        gap = turn.start_ms - segment.end_ms;
      } else if (turn.end_ms < segment.start_ms) {
        gap = segment.start_ms - turn.end_ms;
      }
      if (gap <= kMaxTurnDistanceMs && (!best_gap || gap < *best_gap)) {
        best_gap = gap;
        winner = turn.speaker;
      }
    }
  }
  if (winner) {
    result.speaker_id = winner;
  }
  return result;
}

std::optional<Segment> build_split_piece(const Segment& segment, const WordRun& run,
                                         std::size_t index, std::size_t last_index,
                                         std::uint32_t group) {
  Segment piece;
  piece.words = trimmed_nonempty_words(run.words);
  if (piece.words.empty()) {
    // A run of nothing but white space yields no piece.
    return std::nullopt;
  }
  std::uint32_t start = piece.words.front().start_ms;
  // Keeps the end from falling before the start when the last word's times are out of order.
  std::uint32_t end = std::max(start, piece.words.back().end_ms);
  clamp_segment_bounds(piece, start, end);
  piece.text = detail::join_word_texts(piece.words);
  // The outer pieces take the segment's own bounds, so time before the first word and after the
  // last is not lost by the split.
  if (index == 0) {
    start = segment.start_ms;
  }
  if (index == last_index) {
    end = segment.end_ms;
  }
  clamp_segment_bounds(piece, start, end);
  piece.confidence = segment.confidence;
  piece.speaker_id = run.speaker;
  piece.split_group = group;
  return piece;
}

// The caller chooses the group number. Neighbouring segments split under the same number would be
// merged into one later.
std::vector<Segment> split_segments_at_turns(const Segment& segment,
                                             const std::vector<SpeakerTurn>& turns,
                                             std::uint32_t group) {
  if (segment.words.empty() || turns.empty() || !segment_words_consistent(segment)) {
    return {assign_segment_speaker(segment, turns)};
  }

  std::vector<std::optional<std::uint32_t>> speakers;
  speakers.reserve(segment.words.size());
  for (const Word& word : segment.words) {
    speakers.push_back(word_speaker(word, turns));
  }
  const auto first = std::find_if(speakers.begin(), speakers.end(),
                                  [](const auto& speaker) { return speaker.has_value(); });
  if (first == speakers.end()) {
    return {assign_segment_speaker(segment, turns)};
  }
  // Words with no turn nearby take the speaker before them, and leading ones take the first
  // speaker found: none, 2, none, 5 becomes 2, 2, 2, 5. After this each entry has a value, which
  // the dereferences below rely on.
  std::optional<std::uint32_t> current = *first;
  for (auto& speaker : speakers) {
    if (speaker) {
      current = speaker;
    } else {
      speaker = current;
    }
  }

  std::vector<WordRun> runs;
  for (std::size_t i = 0; i < segment.words.size(); ++i) {
    if (runs.empty() || runs.back().speaker != *speakers[i]) {
      runs.push_back(WordRun{{}, *speakers[i]});
    }
    runs.back().words.push_back(segment.words[i]);
  }
  absorb_short_runs(runs);

  // With one speaker left the segment keeps its original text and bounds and is not given the new
  // group.
  if (runs.size() == 1) {
    Segment whole = segment;
    whole.speaker_id = runs.front().speaker;
    return {whole};
  }
  std::vector<Segment> pieces;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (auto piece = build_split_piece(segment, runs[i], i, runs.size() - 1, group)) {
      pieces.push_back(std::move(*piece));
    }
  }
  return pieces;
}

// Rejoins consecutive segments of one group and copies ungrouped ones through in order.
std::vector<Segment> merge_split_groups(const std::vector<Segment>& segments) {
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size();) {
    if (!segments[i].split_group) {
      out.push_back(segments[i]);
      ++i;
      continue;
    }
    const std::uint32_t group = *segments[i].split_group;
    std::size_t end = i;
    while (end < segments.size() && segments[end].split_group == group) {
      ++end;
    }
    const auto begin_it = segments.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end_it = segments.begin() + static_cast<std::ptrdiff_t>(end);

    // One unsound piece keeps the whole group apart: its pieces are passed on as they are, without
    // their group number.
    if (!std::all_of(begin_it, end_it, sound_piece)) {
      for (auto it = begin_it; it != end_it; ++it) {
        out.push_back(*it);
        out.back().split_group.reset();
      }
      i = end;
      continue;
    }

    std::vector<Word> words;
    for (auto it = begin_it; it != end_it; ++it) {
      words.insert(words.end(), it->words.begin(), it->words.end());
    }
    Segment merged;
    merged.words = trimmed_nonempty_words(words);
    if (!merged.words.empty()) {
      const std::uint32_t words_start = merged.words.front().start_ms;
      clamp_segment_bounds(merged, words_start, std::max(words_start, merged.words.back().end_ms));
      merged.text = detail::join_word_texts(merged.words);
      // The outer bounds come from the first and last piece, not from the words, which restores
      // the time the split left at the edges.
      clamp_segment_bounds(merged, begin_it->start_ms, (end_it - 1)->end_ms);
      merged.confidence = begin_it->confidence;
      auto longest = begin_it;
      for (auto it = begin_it; it != end_it; ++it) {
        // The merged segment takes the speaker of its longest piece, the earliest one on a tie.
        if (length_ms(*it) > length_ms(*longest)) {
          longest = it;
        }
      }
      merged.speaker_id = longest->speaker_id;
      out.push_back(std::move(merged));
    }
    i = end;
  }
  return out;
}

// Returns whether anything was altered; groups already numbered 0, 1, 2 in order of appearance
// give false.
bool renumber_split_groups(records::SessionTranscript& transcript) {
  struct GroupFacts {
    std::size_t runs = 0;
    bool sound = true;
  };
  std::map<std::uint32_t, GroupFacts> facts;
  for (const auto& chunk : transcript.chunks) {
    for (const auto& track : chunk.tracks) {
      // Starts afresh for each track, so a number used in two tracks counts as two runs.
      std::optional<std::uint32_t> previous;
      for (const Segment& segment : track.segments) {
        if (segment.split_group) {
          GroupFacts& group = facts[*segment.split_group];
          // Counts unbroken stretches: 7, 7, none, 7 is two runs of group 7, which the second pass
          // then clears everywhere. All facts must be gathered before the first number is changed.
          if (previous != segment.split_group) {
            ++group.runs;
          }
          group.sound = group.sound && sound_piece(segment);
        }
        previous = segment.split_group;
      }
    }
  }

  std::map<std::uint32_t, std::uint32_t> numbers;
  std::uint32_t next = 0;
  bool changed = false;
  for (auto& chunk : transcript.chunks) {
    for (auto& track : chunk.tracks) {
      for (Segment& segment : track.segments) {
        if (!segment.split_group) {
          continue;
        }
        const GroupFacts& group = facts[*segment.split_group];
        if (group.runs != 1 || !group.sound) {
          segment.split_group.reset();
          changed = true;
          continue;
        }
        // Keyed by the old number, so surviving groups are numbered by first appearance: 9, 9, 4
        // becomes 0, 0, 1. Cleared groups use up no number.
        auto [entry, added] = numbers.try_emplace(*segment.split_group, next);
        if (added) {
          ++next;
        }
        if (entry->second != *segment.split_group) {
          segment.split_group = entry->second;
          changed = true;
        }
      }
    }
  }
  return changed;
}

}  // namespace tamsu::transcript
