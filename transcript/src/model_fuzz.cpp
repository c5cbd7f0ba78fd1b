// Feeds arbitrary bytes through the text conventions and the segment edits:
// the first byte picks a split point between the old and the new text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <tamsu/transcript/transcript.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], input.size());
  const std::string_view old_text = input.substr(0, split);
  const std::string_view new_text = input.substr(split);

  using namespace tamsu::transcript;
  Segment segment;
  segment.start_ms = 100;
  segment.end_ms = 100000;
  std::uint32_t t = 100;
  for (auto& word : split_words(old_text)) {
    (void)normalize_word(word);
    segment.words.push_back(Word{word, t, t + 50});
    t += 100;
    if (!segment.text.empty()) {
      segment.text += ' ';
    }
    segment.text += word;
  }
  if (!segment_words_consistent(segment)) {
    std::abort();
  }

  Segment edited = segment;
  apply_segment_text_edits(edited, new_text);
  if (edited.text != new_text) {
    std::abort();
  }
  // Words that survive an edit of well-spaced text spell the new text.
  if (!edited.words.empty() && !segment_words_consistent(edited)) {
    std::abort();
  }
  Segment realigned = segment;
  realign_word_timings(realigned, new_text);
  if (realigned.text != new_text) {
    std::abort();
  }
  if (truncate_segment_at(edited, t / 2) && !segment_words_consistent(edited)) {
    std::abort();
  }
  return 0;
}
