// Where processed audio lost a speaker's words: the stretches in which the
// speaker is heard in the reference track and the processed track comes out
// much lower.
//
//   for (const auto& s : quieter_stretches(mic, cancelled, 10.0))
//     ADD_FAILURE() << s.at_seconds << " s: " << s.down_db << " dB down";
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tamsu::testing {

struct QuieterStretch {
  double at_seconds = 0;  // the stretch's start in the reference
  double down_db = 0;     // how far below the reference it came out
};

// The 100 ms stretches (every 50 ms, 16 kHz) in which `reference` speaks
// (above -40 dBFS) and `processed` comes out more than `down_db` lower; only
// stretches whose first sample `where` admits, when it is given. Processed
// audio may run a little late (an echo canceller's output does, by a few
// milliseconds), so its loudest alignment up to 16 ms later counts.
inline std::vector<QuieterStretch> quieter_stretches(
    std::span<const std::int16_t> reference, std::span<const std::int16_t> processed,
    double down_db, const std::function<bool(std::size_t)>& where = {}) {
  constexpr std::size_t kStretch = 1600;
  constexpr std::size_t kLateBy = 256;
  const auto energy = [](std::span<const std::int16_t> samples, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < std::min(from + kStretch, samples.size()); ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
  };
  const double speaking = kStretch * 32768.0 * 32768.0 * 1e-4;
  std::vector<QuieterStretch> found;
  for (std::size_t at = 0; at + kStretch <= reference.size(); at += kStretch / 2) {
    const double heard = energy(reference, at);
    if (heard < speaking || (where && !where(at))) continue;
    double kept = 0;
    for (std::size_t lag = 0; lag <= kLateBy; lag += 32)
      kept = std::max(kept, energy(processed, at + lag));
    const double down = 10.0 * std::log10(heard / std::max(kept, 1.0));
    if (down > down_db) found.push_back({static_cast<double>(at) / 16000.0, down});
  }
  return found;
}

}  // namespace tamsu::testing
