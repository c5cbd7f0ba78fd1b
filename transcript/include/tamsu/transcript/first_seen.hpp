// When each word of a live caption was first shown. A track's live consumer
// keeps the words of its latest interim hypothesis with the time each first
// appeared, and hands each final's words the times of the pending words they
// align with, so caption latency can be told per word even when hypotheses
// move, correct or drop words between updates.
//
//   std::vector<PendingWord> pending;
//   update_pending_words(pending, "Hello, world", now_ms);
//   auto timed = time_final_words(pending, final_words);  // both carry now_ms
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/transcript.hpp"
#include "tamsu/records/word_timing.hpp"

namespace tamsu::transcript {

struct PendingWord {
  std::string text;                // normalized (normalize_word_token)
  std::int64_t first_seen_ms = 0;  // wall-clock Unix milliseconds

  bool operator==(const PendingWord&) const = default;
};

// The most words a pending list holds; a longer interim keeps its last ones.
inline constexpr std::size_t kMaxPendingWords = 400;

// Replaces the list with the interim's words: those aligned with a pending
// word keep its time, the others take `now_ms`.
void update_pending_words(std::vector<PendingWord>& pending, std::string_view interim_text,
                          std::int64_t now_ms);

// One timing per final word, in order, with the time of the pending word it
// aligns with. The pending words up to the last one matched belong to this
// final and are removed; the rest wait for the next final.
std::vector<records::WordTiming> time_final_words(std::vector<PendingWord>& pending,
                                                  const std::vector<records::Word>& final_words);

std::vector<std::string> pending_word_texts(const std::vector<PendingWord>& pending);

}  // namespace tamsu::transcript
