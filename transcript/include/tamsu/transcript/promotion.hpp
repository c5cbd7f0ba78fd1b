// Live transcript lines as the promotion of the live transcript and the live
// pipeline's echo check compare them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/records/track.hpp"
#include "tamsu/records/transcript.hpp"

namespace tamsu::transcript {

// One final live line, times on the session timeline.
struct LiveLine {
  std::string text;
  std::vector<records::Word> words;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  records::Track track = records::Track::Mic;

  bool operator==(const LiveLine&) const = default;
};

// The share of the words of `a` that find a partner in `b` with the same
// prefix (the first four characters, or the whole of a shorter word); each
// word of `b` serves one word of `a`. 0 for an empty `a`.
float prefix_coverage(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The pooled-echo score of a microphone line: how much of it the system
// lines starting within `window_ms` of it say together. Absent for a system
// line and for a line of fewer than four words (in comparison form); 0 when
// no system line lies in the window. The live pipeline drops a microphone
// line scoring 0.75 or more over 20000 ms as an echo.
std::optional<float> text_similarity(const LiveLine& line, const std::vector<LiveLine>& others,
                                     std::uint32_t window_ms);

}  // namespace tamsu::transcript
