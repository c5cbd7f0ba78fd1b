// Speaker turns from overlapping segmentation windows. Each 10 s window
// votes, frame by frame, on whether someone speaks, whether the dominant
// voice changes and whether two voices overlap; the votes of all windows
// that saw a frame decide. Turns are anonymous: which voice a turn belongs
// to is decided later from embeddings.
//
//   TurnAccumulator acc(1.0 / kSegmentationFrameSeconds);   // a window every second
//   acc.add_window(0, probabilities_of_window_0);
//   TurnSet now = acc.stable_turns();          // what later windows can no longer change
//   TurnSet all = std::move(acc).finish_turns(duration_seconds);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tamsu::voiceprints {

inline constexpr double kSegmentationFrameSeconds = 0.016875;

// The probabilities of the three speakers local to one window, per frame.
using SpeakerProbabilities = std::array<float, 3>;

struct TurnSet {
  std::vector<std::pair<double, double>> turns;     // (start_s, end_s), in time order
  std::vector<std::pair<double, double>> overlaps;  // stretches where two voices speak
  bool operator==(const TurnSet&) const = default;
};

// The time of frame i: i × 0.016875 + 0.03096875 s.
double frame_time(std::uint64_t frame);

// How many of the settled turns and overlaps a caller of
// TurnAccumulator::stable_turns_since already holds.
struct StableTurnsCursor {
  std::size_t turns = 0;
  std::size_t overlaps = 0;
};

// The stable turns in two parts. `settled`: those no later window can
// change that the cursor had not passed; it moves past them, so each is
// handed out once. `unsettled`: the rest, which a later call gives again,
// perhaps changed. What a caller kept of the earlier calls' `settled`, then
// this `settled`, then `unsettled` are stable_turns().
struct StableTurnsUpdate {
  TurnSet settled;
  TurnSet unsettled;
};

class TurnAccumulator {
 public:
  explicit TurnAccumulator(double step_frames) : step_frames_(step_frames) {}

  // One window's frames; its first frame is global frame
  // round(window_index × step).
  void add_window(std::uint64_t window_index, const std::vector<SpeakerProbabilities>& window);
  // The turns over the frames every future window has already passed, less
  // those ending in the last 3 s of them. A call reads only the frames since
  // the last pause of 0.3 s that it had seen, so polling a long recording
  // costs what was added, not all of it.
  TurnSet stable_turns() const;
  // The same for a caller that keeps what it was given: only the settled
  // turns it has not had yet and the unsettled ones, so a call costs what
  // was added and the turns since the last such pause, not the whole list.
  StableTurnsUpdate stable_turns_since(StableTurnsCursor& cursor) const;
  // The same as stable_turns, recomputed from the whole series.
  TurnSet stable_turns_recomputed() const;
  // All turns, with the series sized to the window plus the audio's frames.
  TurnSet finish_turns(double duration_seconds) &&;

  std::uint64_t windows_seen() const { return windows_seen_; }
  // The frames the stable-turn calls have read so far, each read counted.
  std::uint64_t frames_read() const { return frames_read_; }

 private:
  std::vector<std::uint32_t> covered_;
  std::vector<std::uint32_t> speech_;
  std::vector<std::uint32_t> change_;
  std::vector<std::uint32_t> overlap_;
  std::uint64_t frames_per_window_ = 0;
  double step_frames_ = 0.0;
  std::uint64_t windows_seen_ = 0;
  // What stable_turns has settled: the turns and overlaps of the frames
  // before settled_frames_, and how far its pause search has read.
  std::uint64_t stable_frames() const;
  mutable TurnSet settled_;
  mutable std::uint64_t settled_frames_ = 0;
  mutable std::uint64_t scanned_frames_ = 0;
  mutable std::uint64_t quiet_frames_ = 0;
  mutable std::uint64_t frames_read_ = 0;
};

// The turns and overlap regions the vote series give; all four series have
// the same length.
TurnSet extract_turns(const std::vector<std::uint32_t>& covered,
                      const std::vector<std::uint32_t>& speech,
                      const std::vector<std::uint32_t>& change,
                      const std::vector<std::uint32_t>& overlap, double duration_seconds);

// Gives each unlabelled turn the label of the nearest labelled turn (the
// longer one on equal gaps, then the earlier). `labels` holds one entry per
// turn; a shorter list is padded with none.
std::vector<std::optional<std::uint32_t>> fill_unlabelled_turns(
    const std::vector<std::pair<double, double>>& turns,
    std::vector<std::optional<std::uint32_t>> labels);

}  // namespace tamsu::voiceprints
