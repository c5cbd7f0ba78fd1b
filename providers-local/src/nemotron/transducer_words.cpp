/*
 * Turns the model's token pieces into timed words and the words into groups split at pauses, and
 * also reads and checks the token table and words the errors. group_tokens() builds one pending
 * word from the pieces; a finished word moves to the open group, which closes when a later word
 * starts after a long enough pause. settle_groups() covers the case where no later word comes,
 * using the track position or the end of input. Closed groups are handed to the caller, and
 * interim_words() shows what is still held.
 */
#include <fmt/format.h>

#include "tamsu/providers-local/transducer.hpp"

namespace tamsu::providers_local {
namespace {

constexpr std::string_view kWordStart = "\u2581";
constexpr std::string_view kUnknown = "<unk>";
constexpr std::string_view kBlank = "<blk>";
constexpr std::int64_t kGroupPauseMs = 2000;
constexpr std::int64_t kLongGroupPauseMs = 250;
// Compared with `>`, so the shorter pause counts from a span of 12000 ms on.
constexpr std::int64_t kLongGroupSpanMs = 11999;

bool keeps(const TimedWord& word) { return !word.text.empty() && !is_filler_word(word.text); }

}  // namespace

std::string TransducerError::display() const {
  switch (kind) {
    case Kind::Io:
      return "IO error: " + message;
    case Kind::Shape:
      return "array shape error: " + message;
    case Kind::Mismatch:
      return "model files mismatch: " + message;
    case Kind::Load:
      return fmt::format("cannot load {}: {}", path, message);
    // Leaves the switch for the shared return below, so a kind without a case also gets a text.
    case Kind::Runtime:
      break;
  }
  return "ort error: " + message;
}

std::vector<std::string> parse_token_table(std::string_view text) {
  std::vector<std::string> rows;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Done before the empty check, so a line holding only "\r" is skipped too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Cuts at the last space, so a token may contain spaces: "a b 7" gives "a b". The number is
    // not read; a token's index is its place among the non-empty lines.
    const std::size_t space = line.rfind(' ');
    rows.emplace_back(space == std::string_view::npos ? line : line.substr(0, space));
  }
  return rows;
}

std::string optional_text_for_message(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (const char c : *value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::expected<void, TransducerError> check_token_table(const std::vector<std::string>& rows) {
  if (rows.size() == kTokenCount && rows[kTokenCount - 1] == kBlank) return {};
  std::optional<std::string> blank_row;
  // A table that is too short has no such row and reports None; indexing it would read past the
  // end.
  if (rows.size() >= kTokenCount) blank_row = rows[kTokenCount - 1];
  return std::unexpected(TransducerError::mismatch(
      fmt::format("tokens.txt has {} rows (blank row {}), expected {} ending in <blk>", rows.size(),
                  optional_text_for_message(blank_row), kTokenCount)));
}

std::optional<TimedWord> push_token_piece(std::optional<TimedWord>& pending,
                                          const TokenPiece& piece) {
  // Returns before touching the pending word, so "hel", "<unk>", "lo" still join to "hello".
  if (piece.text == kUnknown) return std::nullopt;
  const auto time = static_cast<std::int64_t>(piece.time_ms);
  const auto end = static_cast<std::int64_t>(piece.time_ms + kEncoderFrameMs);
  if (piece.text.starts_with(kWordStart)) {
    // A word is known to be complete only when the next one starts, so the return value is the
    // previous word and the new one stays pending.
    std::optional<TimedWord> finished = std::move(pending);
    pending = TimedWord{piece.text.substr(kWordStart.size()), time, end};
    if (finished && keeps(*finished)) return finished;
    return std::nullopt;
  }
  if (!pending) {
    pending = TimedWord{piece.text, time, end};
    return std::nullopt;
  }
  pending->text += piece.text;
  pending->end_ms = end;
  return std::nullopt;
}

std::optional<TimedWord> finish_pending_word(std::optional<TimedWord>& pending) {
  std::optional<TimedWord> finished = std::move(pending);
  // Moving from an optional leaves it engaged, so without the reset an emptied word would remain
  // pending.
  pending.reset();
  if (finished && keeps(*finished)) return finished;
  return std::nullopt;
}

void WordGrouper::close(Groups& closed) {
  if (open_group_.empty()) return;
  closed.push_back(std::move(open_group_));
  open_group_.clear();
}

void WordGrouper::add(TimedWord word, Groups& closed) {
  if (!open_group_.empty()) {
    // Measured before the new word joins. With a span of 12080 ms, a gap of 249 ms joins the group
    // and 250 ms closes it.
    const std::int64_t gap = word.start_ms - open_group_.back().end_ms;
    const std::int64_t span = open_group_.back().end_ms - open_group_.front().start_ms;
    if (gap >= kGroupPauseMs || (gap >= kLongGroupPauseMs && span > kLongGroupSpanMs))
      close(closed);
  }
  open_group_.push_back(std::move(word));
}

WordGrouper::Groups WordGrouper::group_tokens(std::span<const TokenPiece> pieces) {
  Groups closed;
  for (const TokenPiece& piece : pieces) {
    if (auto word = push_token_piece(pending_word_, piece)) add(std::move(*word), closed);
  }
  return closed;
}

WordGrouper::Groups WordGrouper::settle_groups(std::int64_t position_ms, bool ended) {
  Groups closed;
  if (pending_word_ && !pending_word_->text.empty()) {
    const bool filler = is_filler_word(pending_word_->text);
    // The pending word may still grow, but its start is fixed, so a pause of 2000 ms before it
    // already closes the group.
    if (!filler && !open_group_.empty() &&
        pending_word_->start_ms - open_group_.back().end_ms >= kGroupPauseMs) {
      close(closed);
    }
    // A word ending at 580 ms is committed at position 2580. A filler stays pending until the end,
    // as more pieces may turn it into another word.
    if (!filler && (ended || position_ms - pending_word_->end_ms >= kGroupPauseMs)) {
      TimedWord word = std::move(*pending_word_);
      pending_word_.reset();
      add(std::move(word), closed);
    } else if (filler && ended) {
      pending_word_.reset();
    }
  } else if (pending_word_ && ended) {
    pending_word_.reset();
  }

  if (ended) {
    close(closed);
    return closed;
  }
  // A real pending word may still join the open group, so it keeps the group open; a filler or
  // empty one does not.
  const bool word_waiting = pending_word_ && keeps(*pending_word_);
  if (!word_waiting && !open_group_.empty() &&
      position_ms - open_group_.back().end_ms >= kGroupPauseMs) {
    close(closed);
  }
  return closed;
}

// Ends the word without waiting for a pause, so later pieces cannot be glued to it. The group it
// joins stays open.
WordGrouper::Groups WordGrouper::commit_pending_word() {
  Groups closed;
  if (auto word = finish_pending_word(pending_word_)) add(std::move(*word), closed);
  return closed;
}

std::vector<TimedWord> WordGrouper::interim_words() const {
  std::vector<TimedWord> words = open_group_;
  if (pending_word_ && keeps(*pending_word_)) words.push_back(*pending_word_);
  return words;
}

}  // namespace tamsu::providers_local
