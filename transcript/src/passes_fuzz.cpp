// Feeds arbitrary bytes through the text passes: every one must take any
// input, and masking must be idempotent and leave everything but letters
// in place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tamsu/transcript/casing.hpp"
#include "tamsu/transcript/compare.hpp"
#include "tamsu/transcript/filters.hpp"
#include "tamsu/transcript/markdown.hpp"
#include "tamsu/transcript/profanity.hpp"
#include "tamsu/transcript/speaker_turns.hpp"
#include "tamsu/transcript/transcript.hpp"

// Chains the passes, so later ones also see what earlier ones produced, such as the text without
// fillers or the split pieces. A failure is a crash or the abort below; most results are thrown
// away.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) {
    return 0;
  }
  using namespace tamsu::transcript;
  // Built with an explicit size, as the input has no terminator and may hold zero bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string masked = mask_profanity(text);
  // A masked letter becomes one star, so the byte count must not change.
  if (masked.size() != text.size() || mask_profanity(masked) != masked) {
    std::abort();
  }
  (void)is_hallucinated_utterance(text);
  (void)is_backchannel_utterance(text);
  const std::string stripped = strip_filler_words(strip_leading_fillers(text));
  (void)ends_sentence(text);
  (void)count_sentences(text);
  (void)normalize_for_compare(text);

  LiveCasing casing = create_live_casing({std::string(text)});
  (void)normalize_live_casing(casing, text);
  (void)normalize_live_casing(casing, stripped);

  // One segment whose words are the text's words, split at made-up turns.
  tamsu::records::Segment segment;
  segment.end_ms = 100000;
  std::uint32_t t = 0;
  for (const std::string& word : split_words(text)) {
    // Words last 300 ms and start every 400 ms, so the third, 800 to 1100, straddles the turn
    // boundary at 1000. The word at index 250 starts at 100000, the segment's end, so long inputs
    // also bring words outside the bounds.
    segment.words.push_back({word, t, t + 300});
    segment.text += (segment.text.empty() ? "" : " ") + word;
    t += 400;
  }
  const auto pieces =
      split_segments_at_turns(segment, {{0, 1000, 1}, {1000, 2200, 2}, {2200, 90000, 1}}, 0);
  (void)merge_split_groups(pieces);

  tamsu::records::SessionTranscript transcript;
  transcript.chunks.push_back({0, {{tamsu::records::TranscriptTrack::Mic, "", pieces}}});
  (void)drop_hallucinated_segments(transcript);
  (void)render_transcript_markdown(transcript, {{0, 0}}, {{1, std::string(text)}});
  return 0;
}
