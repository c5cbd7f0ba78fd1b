/*
 * Cuts a transcript into windows that fit a token budget, keeping turns whole where possible.
 * Lines are first gathered into turns, and turns are then packed in order into the current window
 * until the next one would overflow it. A turn too big for any window is cut at its words into
 * pieces that repeat its prefix, and these pass through the same packing. Sizes are sums of
 * estimates, so a growing window is never measured again.
 */
#include "tamsu/summarize/windows.hpp"

#include <algorithm>

#include "tamsu/common/utf8.hpp"
#include "tamsu/summarize/prompts.hpp"
#include "tokens.hpp"

namespace tamsu::summarize {
namespace {

// The floor for a piece's body when the prefix uses up the budget. Pieces may then exceed the
// budget, but cutting still makes progress.
constexpr std::uint64_t kLeastPieceBudget = 50;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[dd:dd:dd]" at the start.
bool starts_with_timestamp(std::string_view line) {
  if (line.size() < 10) return false;
  return line[0] == '[' && is_digit(line[1]) && is_digit(line[2]) && line[3] == ':' &&
         is_digit(line[4]) && is_digit(line[5]) && line[6] == ':' && is_digit(line[7]) &&
         is_digit(line[8]) && line[9] == ']';
}

// The eleventh byte is required, so a bare "[00:00:02]" continues the turn before it.
bool is_turn_start(std::string_view line) {
  return line.size() >= 11 && starts_with_timestamp(line);
}

// Headings and lines wrapped in underscores carry no speech. A lone "_" is kept, as one character
// cannot be both the opening and the closing mark.
bool is_dropped_line(std::string_view line) {
  const std::string_view trimmed = common::trim_white_space(line);
  if (trimmed.empty() || trimmed.front() == '#') return true;
  return trimmed.size() > 1 && trimmed.front() == '_' && trimmed.back() == '_';
}

// Moves on by one byte per match, so "***" holds "**" twice.
std::size_t count_overlapping(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The start of a character at or before `at`.
std::size_t char_boundary_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// What each piece of a split turn repeats: the timestamp and the bold
// speaker label, or the timestamp and the byte after it.
std::string_view turn_prefix(std::string_view turn) {
  if (!is_turn_start(turn)) return {};
  const std::size_t label_end = turn.find("**: ");
  // Exactly one "**" may come before the closing mark, the one that opens the label. "[00:10:00]
  // **Ana**: " closes at byte 16, which gives a prefix of 20 bytes.
  if (label_end != std::string_view::npos &&
      count_overlapping(turn.substr(0, label_end), "**") == 1) {
    return turn.substr(0, label_end + 4);
  }
  // Eleven bytes, but never a part of a character.
  return turn.substr(0, char_boundary_before(turn, 11));
}

// The text is a view into the turn, which must outlive the part.
struct Part {
  std::string_view text;
  TokenCounts counts;
};

// One character's contribution to the counts.
void count_step(TokenCounts& counts, const common::Utf8Step& step) {
  if (!step.valid) {
    // Bytes that do not decode count as one ordinary character each.
    counts.ordinary += step.length;
  } else if (is_dense_for_estimate(step.code_point)) {
    ++counts.dense;
  } else {
    ++counts.ordinary;
  }
}

// The words of `body` as parts of at most `budget` tokens each where a
// character allows.
std::vector<Part> word_parts(std::string_view body, std::uint64_t budget) {
  std::vector<Part> parts;
  std::size_t at = 0;
  while (at < body.size()) {
    // Skip white space, then take one word with its counts.
    const common::Utf8Step first = common::decode_utf8_at(body, at);
    if (first.valid && common::is_white_space(first.code_point)) {
      at += first.length;
      continue;
    }
    const std::size_t start = at;
    TokenCounts counts;
    while (at < body.size()) {
      const common::Utf8Step step = common::decode_utf8_at(body, at);
      if (step.valid && common::is_white_space(step.code_point)) break;
      count_step(counts, step);
      at += step.length;
    }
    const std::string_view word = body.substr(start, at - start);
    if (counts.estimate() <= budget) {
      parts.push_back(Part{word, counts});
      continue;
    }
    // A pasted token string: cut into runs of characters.
    std::size_t run_start = 0;
    TokenCounts run;
    for (std::size_t pos = 0; pos < word.size();) {
      const common::Utf8Step step = common::decode_utf8_at(word, pos);
      TokenCounts grown = run;
      count_step(grown, step);
      // The character is counted before it is accepted, so a run stops just short of the budget. A
      // run takes its first character whatever it costs, otherwise the loop would emit empty
      // parts.
      if (pos > run_start && grown.estimate() > budget) {
        parts.push_back(Part{word.substr(run_start, pos - run_start), run});
        run_start = pos;
        run = TokenCounts{};
        count_step(run, step);
      } else {
        run = grown;
      }
      pos += step.length;
    }
    parts.push_back(Part{word.substr(run_start), run});
  }
  return parts;
}

std::vector<std::string> split_turn(std::string_view turn, std::uint64_t budget) {
  const std::string_view prefix = turn_prefix(turn);
  const std::string_view body = turn.substr(prefix.size());
  const std::uint64_t prefix_cost = estimate_tokens(prefix) + 1;
  // The comparison keeps the unsigned subtraction from wrapping. With a budget of 1000 and a
  // prefix estimated at 7, the cost is 8 and 992 remain for the body; the extra token leaves room
  // for the one `place` adds per piece.
  const std::uint64_t piece_budget =
      std::max(budget > prefix_cost ? budget - prefix_cost : 0, kLeastPieceBudget);

  std::vector<std::string> pieces;
  std::string buffer;
  TokenCounts buffer_counts;
  auto emit = [&] {
    std::string piece(prefix);
    piece.append(buffer);
    pieces.push_back(std::move(piece));
    buffer.clear();
    buffer_counts = TokenCounts{};
  };
  for (const Part& part : word_parts(body, piece_budget)) {
    if (!buffer.empty()) {
      // The 1 pays for the joining space. White space of any length, line feeds included, becomes
      // that single space in a split turn.
      if (buffer_counts.estimate() + 1 + part.counts.estimate() > piece_budget) {
        emit();
      } else {
        buffer.push_back(' ');
        buffer_counts.add_ordinary(1);
      }
    }
    buffer.append(part.text);
    buffer_counts = buffer_counts.plus(part.counts);
  }
  if (!buffer.empty()) emit();
  // A turn that is all label keeps its text as one piece.
  if (pieces.empty()) pieces.emplace_back(turn);
  return pieces;
}

}  // namespace

std::vector<std::string> split_transcript_turns(std::string_view text) {
  std::vector<std::string> turns;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) feed = text.size();
    std::string_view line = text.substr(pos, feed - pos);
    pos = feed + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_white_space_end(line);
    if (is_dropped_line(line)) continue;
    // The first kept line opens a turn even without a timestamp, so there is always a turn for
    // later lines to continue.
    if (is_turn_start(line) || turns.empty()) {
      turns.emplace_back(line);
    } else {
      turns.back().push_back('\n');
      turns.back().append(line);
    }
  }
  return turns;
}

std::vector<std::string> window_transcript(std::string_view text, std::uint64_t budget) {
  std::vector<std::string> windows;
  std::string current;
  std::uint64_t running = 0;
  auto place = [&](std::string_view piece, std::uint64_t estimate) {
    const std::uint64_t cost = estimate + 1;
    // Only a window that holds something is closed, so a piece above the budget gets a window of
    // its own and no empty window is emitted.
    if (!current.empty() && running + cost > budget) {
      windows.push_back(std::move(current));
      current.clear();
      running = 0;
    } else if (!current.empty()) {
      current.push_back('\n');
    }
    current.append(piece);
    running += cost;
  };
  for (const std::string& turn : split_transcript_turns(text)) {
    const std::uint64_t estimate = estimate_tokens(turn);
    // Strictly below, because `place` charges one more token for the line feed: 999 just fills a
    // budget of 1000, while 1000 must be split.
    if (estimate < budget) {
      place(turn, estimate);
      continue;
    }
    // The last piece of a split turn can share its window with the turn that follows.
    for (const std::string& piece : split_turn(turn, budget)) place(piece, estimate_tokens(piece));
  }
  if (!current.empty()) windows.push_back(std::move(current));
  return windows;
}

}  // namespace tamsu::summarize
