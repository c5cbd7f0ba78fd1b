// Each speaker slot's first turn and how long after the audio the
// diarizer's frames were first reported as part of a turn, from its
// activity frames (10 ms each, one bit per slot). A turn is a run of at
// least 20 frames; a run still open is reported on every call, with a later
// end each time.
//
//   track_first_turns(tracker, activity, samples_fed / 16000.0);  // after every feed
//   double mean = tracker.latency_sum_s / tracker.latency_frames;
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tamsu::live_speakers {

inline constexpr std::size_t kSpeakerSlots = 8;
inline constexpr std::uint64_t kShortestTurnFrames = 20;  // 200 ms
inline constexpr double kActivityFramesPerSecond = 100.0;

struct FirstTurnTracker {
  std::array<std::optional<std::uint64_t>, kSpeakerSlots> first_runs{};  // open run's start
  // Where the open run's last report ended: its frames before that are in
  // the latency sum already, so a run open for an hour is not walked again
  // from its start on every call.
  std::array<std::uint64_t, kSpeakerSlots> first_reported{};
  std::vector<std::uint8_t> counted;  // 1 once the frame is in the latency sum
  std::uint64_t frames_seen = 0;
  // Slot → (start frame, end frame), end exclusive: never replaced once set.
  std::map<std::uint8_t, std::pair<std::uint64_t, std::uint64_t>> first_turn;
  double latency_sum_s = 0.0;
  std::uint64_t latency_frames = 0;
};

// Reads the frames added since the last call; `audio_seconds` is how much
// audio the diarizer had been fed when they were reported.
void track_first_turns(FirstTurnTracker& tracker, const std::vector<std::uint8_t>& activity,
                       double audio_seconds);

}  // namespace tamsu::live_speakers
