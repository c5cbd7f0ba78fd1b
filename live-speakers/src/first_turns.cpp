/*
 * Finds, for each speaker slot, runs of active frames in a growing array of bit masks, keeps the
 * first run long enough to be a turn, and sums how late the frames of such runs were reported.
 * Each call scans from frames_seen on; a run still open is carried to the next call in first_runs.
 */
#include "tamsu/live_speakers/first_turns.hpp"

#include <algorithm>

namespace tamsu::live_speakers {
namespace {

void record_first_turn(FirstTurnTracker& tracker, std::uint8_t slot, std::uint64_t start,
                       std::uint64_t end, double audio_seconds) {
  tracker.first_turn.try_emplace(slot, start, end);
  // A frame counts once, at the time it was first reported.
  const std::uint64_t from = std::max(start, tracker.first_reported[slot]);
  tracker.first_reported[slot] = end;
  for (std::uint64_t p = from; p < end; ++p) {
    if (tracker.counted[p] != 0) continue;
    tracker.counted[p] = 1;
    tracker.latency_sum_s += audio_seconds - static_cast<double>(p) / kActivityFramesPerSecond;
    tracker.latency_frames += 1;
  }
}

}  // namespace

void track_first_turns(FirstTurnTracker& tracker, const std::vector<std::uint8_t>& activity,
                       double audio_seconds) {
  const std::uint64_t n = activity.size();
  tracker.counted.resize(n, 0);
  for (std::uint8_t slot = 0; slot < kSpeakerSlots; ++slot) {
    auto& open = tracker.first_runs[slot];
    for (std::uint64_t f = tracker.frames_seen; f < n; ++f) {
      const bool active = (activity[f] >> slot & 1U) != 0;
      if (active && !open) {
        open = f;
      } else if (!active && open) {
        if (f - *open >= kShortestTurnFrames)
          record_first_turn(tracker, slot, *open, f, audio_seconds);
        open.reset();
      }
    }
    // A run still open at the end is reported but not closed: 0 to 30 now and 0 to 60 later leave
    // {0, 30} as the first turn.
    if (open && *open < n && n - *open >= kShortestTurnFrames) {
      record_first_turn(tracker, slot, *open, n, audio_seconds);
    }
  }
  tracker.frames_seen = std::max(tracker.frames_seen, n);
}

}  // namespace tamsu::live_speakers
