/*
 * Remembers when the words of a live interim text first appeared and gives those times to the
 * words of the final text. An interim rebuilds the caller's pending list, carrying times over by
 * aligning old words with new; a final aligns against that list, then removes the stretch it has
 * covered. Both sides are compared as normalised tokens, so case and punctuation don't prevent a
 * match.
 */
#include "tamsu/transcript/first_seen.hpp"

#include <optional>

#include "tamsu/transcript/transcript.hpp"

namespace tamsu::transcript {

void update_pending_words(std::vector<PendingWord>& pending, std::string_view interim_text,
                          std::int64_t now_ms) {
  std::vector<std::string> pieces;
  for (const std::string& word : split_words(interim_text)) {
    std::string token = normalize_word_token(word);
    if (!token.empty()) {
      pieces.push_back(std::move(token));
    }
  }
  // An overlong interim loses its earliest words and keeps the latest.
  if (pieces.size() > kMaxPendingWords) {
    pieces.erase(pieces.begin(),
                 pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() - kMaxPendingWords));
  }
  const std::vector<std::optional<std::size_t>> matched =
      align_word_sequences(pending_word_texts(pending), pieces);
  std::vector<PendingWord> next;
  next.reserve(pieces.size());
  // `matched` holds indexes into the old list, so `pending` must stay intact until this loop ends.
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const std::int64_t seen = matched[j] ? pending[*matched[j]].first_seen_ms : now_ms;
    next.push_back(PendingWord{std::move(pieces[j]), seen});
  }
  pending = std::move(next);
}

std::vector<records::WordTiming> time_final_words(std::vector<PendingWord>& pending,
                                                  const std::vector<records::Word>& final_words) {
  std::vector<std::string> tokens;
  tokens.reserve(final_words.size());
  // Empty tokens stay in, unlike for an interim, so that j means the same word in `tokens`,
  // `matched` and `final_words`.
  for (const records::Word& word : final_words) {
    tokens.push_back(normalize_word_token(word.text));
  }
  const std::vector<std::optional<std::size_t>> matched =
      align_word_sequences(pending_word_texts(pending), tokens);
  std::vector<records::WordTiming> timed;
  timed.reserve(final_words.size());
  std::optional<std::size_t> last_matched;
  for (std::size_t j = 0; j < final_words.size(); ++j) {
    records::WordTiming timing{final_words[j].text, final_words[j].start_ms, final_words[j].end_ms,
                               std::nullopt};
    if (matched[j]) {
      timing.first_seen_ms = pending[*matched[j]].first_seen_ms;
      if (!last_matched || *matched[j] > *last_matched) {
        last_matched = matched[j];
      }
    }
    timed.push_back(std::move(timing));
  }
  // Unmatched words before the last match go too: matches at 0 and 5 erase six entries.
  if (last_matched) {
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(*last_matched + 1));
  }
  return timed;
}

std::vector<std::string> pending_word_texts(const std::vector<PendingWord>& pending) {
  std::vector<std::string> texts;
  texts.reserve(pending.size());
  for (const PendingWord& word : pending) {
    texts.push_back(word.text);
  }
  return texts;
}

}  // namespace tamsu::transcript
