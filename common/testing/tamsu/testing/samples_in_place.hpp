// Whether an echo canceller's output keeps every microphone sample in its
// place: a fixture of two far-end stretches over a microphone of its own
// noise, and the check of what came out.
//
//   const auto track = two_far_end_stretches();
//   ... out = cancel(track.mic, track.far) ...
//   for (const auto& problem : out_of_place(track, out)) ADD_FAILURE() << problem;
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamsu::testing {

// How alike two stretches of samples are, `lag` samples apart: their
// normalised correlation, 1 for the same signal, about 0 for unrelated
// noise.
inline double likeness(std::span<const std::int16_t> a, std::span<const std::int16_t> b, long lag) {
  double ab = 0;
  double aa = 0;
  double bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || static_cast<std::size_t>(j) >= b.size()) continue;
    const double x = a[i];
    const double y = b[static_cast<std::size_t>(j)];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag within ±`reach` at which `b` fits `a` best: 0 unless another
// fits strictly better, the earliest of those.
inline long best_lag(std::span<const std::int16_t> a, std::span<const std::int16_t> b, long reach) {
  long best = 0;
  double best_fit = likeness(a, b, 0);
  for (long lag = -reach; lag <= reach; ++lag) {
    const double fit = likeness(a, b, lag);
    if (fit > best_fit) {
      best = lag;
      best_fit = fit;
    }
  }
  return best;
}

// The microphone hears noise of its own and nothing of the speakers; the
// far end plays noise from 0.5 s to 1.5 s and from 3 s to 4 s of a 6 s
// track at 16 kHz, so two stretches run through a canceller, each with its
// hang-over of 99 frames of 160 samples.
struct TwoStretches {
  static constexpr std::size_t kLength = 96000;
  static constexpr std::size_t kStarts[2] = {8000, 48000};
  static constexpr std::size_t kFarLength = 16000;
  static constexpr std::size_t kHangOver = 99 * 160;
  std::vector<std::int16_t> mic;
  std::vector<std::int16_t> far;
};

inline TwoStretches two_far_end_stretches() {
  TwoStretches t{std::vector<std::int16_t>(TwoStretches::kLength),
                 std::vector<std::int16_t>(TwoStretches::kLength, 0)};
  std::uint32_t seed = 11;
  const auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 12001u) - 6000);
  };
  for (std::size_t i = 0; i < TwoStretches::kLength; ++i) {
    t.mic[i] = noise();
    for (const std::size_t start : TwoStretches::kStarts) {
      if (i >= start && i < start + TwoStretches::kFarLength) t.far[i] = noise();
    }
  }
  return t;
}

// What of `out` is out of place, one sentence each; none when all is in
// place. Each stretch (far end and hang-over) must line up with the
// microphone, no lag within ±320 fitting it better; its last frame, and
// its first when the stretch starts at `first_frames_from` or later, must
// hold their own samples (none held back from before, none lost at the
// end); around and between the stretches the microphone must pass
// untouched.
inline std::vector<std::string> out_of_place(const TwoStretches& t,
                                             std::span<const std::int16_t> out,
                                             std::size_t first_frames_from = 0) {
  std::vector<std::string> problems;
  if (out.size() != t.mic.size()) {
    problems.push_back(std::to_string(out.size()) + " samples came out of " +
                       std::to_string(t.mic.size()));
    return problems;
  }
  const std::span<const std::int16_t> mic(t.mic);
  std::size_t raw_from = 0;
  for (const std::size_t start : TwoStretches::kStarts) {
    const std::size_t end = start + TwoStretches::kFarLength + TwoStretches::kHangOver;
    const auto in = mic.subspan(start, end - start);
    const auto got = out.subspan(start, end - start);
    if (const long best = best_lag(in, got, 320); best != 0) {
      problems.push_back("the stretch from " + std::to_string(start) + " is " +
                         std::to_string(best) + " samples late");
    }
    std::vector<std::size_t> frames{end - 160};
    if (start >= first_frames_from) frames.push_back(start);
    for (const std::size_t at : frames) {
      const double fit = likeness(mic.subspan(at, 160), out.subspan(at, 160), 0);
      if (!(fit > 0.5))
        problems.push_back("the frame at " + std::to_string(at) + " is unlike its own samples");
    }
    if (!std::equal(mic.begin() + static_cast<std::ptrdiff_t>(raw_from),
                    mic.begin() + static_cast<std::ptrdiff_t>(start),
                    out.begin() + static_cast<std::ptrdiff_t>(raw_from))) {
      problems.push_back("the raw samples from " + std::to_string(raw_from) + " to " +
                         std::to_string(start) + " changed");
    }
    raw_from = end;
  }
  if (!std::equal(mic.begin() + static_cast<std::ptrdiff_t>(raw_from), mic.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(raw_from))) {
    problems.push_back("the raw samples from " + std::to_string(raw_from) + " on changed");
  }
  return problems;
}

}  // namespace tamsu::testing
