/*
 * Cuts a text into paragraphs at double line feeds, drops headings and paragraphs that are too
 * short, and turns each of the rest into one chunk or several overlapping ones. A paragraph is
 * first split into weighed pieces, and their sum decides: within the limit the paragraph is copied
 * as it stands, beyond it windows are rebuilt from the pieces. Pieces are views into the caller's
 * text while chunks own their strings, so nothing returned refers back to the input.
 */
#include "tamsu/embeddings/chunker.hpp"

#include <charconv>
#include <climits>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "tamsu/common/utf8.hpp"
#include "tamsu/transcript/transcript.hpp"

namespace tamsu::embeddings {
namespace {

constexpr std::size_t kWindowUnits = 600;
// Fifty words or a hundred single characters; it has to stay below kWindowUnits, or windows would
// hardly move forward.
constexpr std::size_t kOverlapUnits = 100;
constexpr std::size_t kFewestAlphanumerics = 12;

struct Piece {
  std::string_view text;
  std::size_t weight = 2;
  // Set on a word's first piece only, so the parts of a word that mixes scripts are joined again
  // without a gap.
  bool space_before = false;
  // The "[h:m:s]" a line of the paragraph begins with, on that line's
  // first piece: where a turn of the transcript starts.
  std::optional<std::uint32_t> line_start_ms;
};

// Scripts written without spaces between words: each of their characters
// is a piece of its own, as a word of other scripts is.
bool is_unspaced_script(char32_t c) {
  // By Unicode block: Thai and Lao, Myanmar, Khmer, then CJK punctuation, kana, ideographs and
  // full-width forms. Hangul is not listed, so a Korean word weighs 2 like a Latin one.
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2A6DF);
}

char32_t first_char(std::string_view text) { return common::decode_utf8_at(text, 0).code_point; }

std::size_t count_alphanumerics(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Step step = common::decode_utf8_at(text, at);
    if (step.valid && transcript::is_alphanumeric(step.code_point)) ++count;
    at += step.length;
  }
  return count;
}

// A decimal number of 32 bits, an optional "+" before it and nothing else.
std::optional<std::uint32_t> parse_part(std::string_view text) {
  // from_chars takes no plus sign itself, so one is removed here; a second one still fails, as
  // does a minus or a value past 32 bits.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "[h:m:s]" at the paragraph's start; minutes and seconds may pass 59.
std::optional<std::uint32_t> start_of(std::string_view paragraph) {
  if (!paragraph.starts_with('[')) return std::nullopt;
  const std::size_t close = paragraph.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = paragraph.substr(1, close - 1);
  std::uint32_t parts[3] = {};
  std::size_t count = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = stamp.find(':', from);
    const std::string_view part = stamp.substr(from, colon - from);
    // Checked before the store, so a fourth part is refused rather than written past the end of
    // `parts`.
    if (count == 3) return std::nullopt;
    auto value = parse_part(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count != 3) return std::nullopt;
  // Summed in 64 bits, which three 32-bit parts cannot overflow: 1193:2:47 gives 4294967000 and
  // still fits the result, one second more gives 4294968000 and does not.
  const std::uint64_t ms = (static_cast<std::uint64_t>(parts[0]) * 3600 +
                            static_cast<std::uint64_t>(parts[1]) * 60 + parts[2]) *
                           1000;
  if (ms > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

// One character break iterator, reused for every word of a text.
class Graphemes {
 public:
  Graphemes() {
    UErrorCode status = U_ZERO_ERROR;
    iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) iterator_ = nullptr;
  }
  ~Graphemes() {
    if (iterator_ != nullptr) ubrk_close(iterator_);
  }
  Graphemes(const Graphemes&) = delete;
  Graphemes& operator=(const Graphemes&) = delete;

  // Where each cluster of the word begins, then the word's length.
  std::vector<std::size_t> bounds(std::string_view word) {
    std::vector<std::size_t> at;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = nullptr;
    // Boundaries come back as 32-bit byte offsets into the UTF-8, so a longer word takes the
    // fallback below.
    if (iterator_ != nullptr && word.size() <= INT32_MAX) {
      text = utext_openUTF8(nullptr, word.data(), static_cast<int64_t>(word.size()), &status);
      if (U_SUCCESS(status)) ubrk_setUText(iterator_, text, &status);
    }
    if (text != nullptr && U_SUCCESS(status)) {
      for (int32_t b = ubrk_first(iterator_); b != UBRK_DONE; b = ubrk_next(iterator_)) {
        at.push_back(static_cast<std::size_t>(b));
      }
      // The iterator outlives this call and would go on referring to the word's bytes, so it is
      // moved to an empty text before the word's own is closed.
      UText* empty = utext_openUTF8(nullptr, "", 0, &status);
      ubrk_setUText(iterator_, empty, &status);
      utext_close(empty);
    } else {
      // Without ICU's rules each character is a cluster.
      for (std::size_t b = 0; b < word.size(); b += common::decode_utf8_at(word, b).length) {
        at.push_back(b);
      }
    }
    if (text != nullptr) utext_close(text);
    if (at.empty() || at.back() != word.size()) at.push_back(word.size());
    return at;
  }

 private:
  UBreakIterator* iterator_ = nullptr;
};

// Splits each word at script changes. "Tokyo東京" gives "Tokyo" with weight 2, then 東 and 京 with
// weight 1 each; a run weighs 2 whatever its length. Cutting at cluster bounds keeps combining
// marks with their base character.
std::vector<Piece> pieces_of(std::string_view paragraph, Graphemes& graphemes) {
  std::vector<Piece> pieces;
  bool first_word = true;
  std::size_t at = 0;
  while (at < paragraph.size()) {
    // Skip white space, then take the word up to the next.
    const common::Utf8Step step = common::decode_utf8_at(paragraph, at);
    if (step.valid && common::is_white_space(step.code_point)) {
      at += step.length;
      continue;
    }
    std::size_t end = at;
    while (end < paragraph.size()) {
      const common::Utf8Step inner = common::decode_utf8_at(paragraph, end);
      if (inner.valid && common::is_white_space(inner.code_point)) break;
      end += inner.length;
    }
    const std::string_view word = paragraph.substr(at, end - at);
    // Only a word directly after a line feed counts. The paragraph's first word does not, since
    // its stamp reaches window_chunks as `paragraph_ms`.
    const bool line_head = at > 0 && paragraph[at - 1] == '\n';
    at = end;
    const std::vector<std::size_t> bounds = graphemes.bounds(word);
    bool word_start = !first_word;
    first_word = false;
    const std::size_t word_first_piece = pieces.size();
    std::size_t run_begin = 0;
    bool in_run = false;
    auto close_run = [&](std::size_t run_end) {
      if (!in_run) return;
      pieces.push_back({word.substr(run_begin, run_end - run_begin), 2, word_start, std::nullopt});
      word_start = false;
      in_run = false;
    };
    for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
      const std::string_view cluster = word.substr(bounds[g], bounds[g + 1] - bounds[g]);
      if (is_unspaced_script(first_char(cluster))) {
        close_run(bounds[g]);
        pieces.push_back({cluster, 1, word_start, std::nullopt});
        word_start = false;
        continue;
      }
      if (!in_run) {
        in_run = true;
        run_begin = bounds[g];
      }
    }
    close_run(word.size());
    if (line_head && word_first_piece < pieces.size())
      pieces[word_first_piece].line_start_ms = start_of(word);
  }
  return pieces;
}

// Each window starts where the turn its first piece belongs to starts: the
// last line stamp at or before that piece, else the paragraph's own.
void window_chunks(const std::vector<Piece>& pieces, std::optional<std::uint32_t> paragraph_ms,
                   std::vector<Chunk>& out) {
  // Needs at least one piece; chunk_text calls this only when the weights sum to more than 600.
  std::size_t first = 0;
  std::size_t stamped_up_to = 0;
  std::optional<std::uint32_t> start_ms = paragraph_ms;
  while (true) {
    // `first` only grows, so each piece is looked at once, and a stamp later in the window cannot
    // move its start. Pieces without a stamp leave the last one standing.
    for (; stamped_up_to <= first; ++stamped_up_to) {
      if (pieces[stamped_up_to].line_start_ms) start_ms = pieces[stamped_up_to].line_start_ms;
    }
    std::size_t end = first;
    std::size_t units = 0;
    while (end < pieces.size() && units + pieces[end].weight <= kWindowUnits) {
      units += pieces[end].weight;
      ++end;
    }
    std::string text;
    for (std::size_t p = first; p < end; ++p) {
      if (p != first && pieces[p].space_before) text.push_back(' ');
      text += pieces[p].text;
    }
    out.push_back({std::move(text), start_ms});
    // Returning here keeps the repeated tail from becoming a window of its own.
    if (end >= pieces.size()) return;
    // The next window repeats the tail of this one that weighs 100 or less.
    std::size_t next = end;
    std::size_t tail = 0;
    // With 400 words the first window ends before piece 300; stepping back 50 pieces of weight 2
    // reaches 100 units, so the next starts at piece 250.
    while (next > first && tail + pieces[next - 1].weight <= kOverlapUnits) {
      tail += pieces[next - 1].weight;
      --next;
    }
    // Moves on by at least one piece whatever the overlap, so the loop ends.
    first = std::max(next, first + 1);
  }
}

}  // namespace

std::vector<Chunk> chunk_text(std::string_view text) {
  std::vector<Chunk> chunks;
  Graphemes graphemes;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t split = text.find("\n\n", from);
    const std::string_view raw =
        text.substr(from, split == std::string_view::npos ? std::string_view::npos : split - from);
    // One past the size marks the end. A `from` equal to the size still gets a pass, with an empty
    // paragraph that is skipped.
    from = split == std::string_view::npos ? text.size() + 1 : split + 2;

    const std::string_view paragraph = common::trim_white_space(raw);
    if (paragraph.empty() || paragraph.starts_with('#')) continue;
    // The stamp's digits and the speaker's name count too: "[00:00:05] Okay, sure." has 6 digits
    // and 8 letters and stays.
    if (count_alphanumerics(paragraph) < kFewestAlphanumerics) continue;
    const std::optional<std::uint32_t> start_ms = start_of(paragraph);
    const std::vector<Piece> pieces = pieces_of(paragraph, graphemes);
    std::size_t units = 0;
    for (const Piece& piece : pieces) units += piece.weight;
    if (units <= kWindowUnits) {
      chunks.push_back({std::string(paragraph), start_ms});
      continue;
    }
    window_chunks(pieces, start_ms, chunks);
  }
  return chunks;
}

}  // namespace tamsu::embeddings
