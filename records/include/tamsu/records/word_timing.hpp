// One word of a final live-transcript line with the moment it was first
// shown in an interim hypothesis: the live pipeline computes it, the session
// telemetry writes it as a four-element array [text, start_ms, end_ms,
// first_seen_ms or null] so caption latency can be measured per word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamsu::records {

struct WordTiming {
  std::string text;  // as the final gave it
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  // Wall-clock Unix milliseconds; none when no interim showed the word.
  std::optional<std::int64_t> first_seen_ms;

  bool operator==(const WordTiming&) const = default;
};

}  // namespace tamsu::records
