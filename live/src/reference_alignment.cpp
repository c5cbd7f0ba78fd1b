/*
 * Finds the stretch of the system stream to use as reference for a microphone frame, by adding one
 * signed offset to the frame's position. That offset is the sum of a clock part, refreshed from
 * the stamps, and an acoustic part, set by the probe. Re-anchoring and the probe each aim at a
 * total, so they store their part less the other one. The probe takes the microphone history to
 * end with the frame at `position`, so that frame must be added before the call.
 */
#include "reference_alignment.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "tamsu/xcorr/cross_correlate.hpp"

namespace tamsu::live {
namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::uint64_t kFrame = 160;
// Two seconds at 16 kHz: the most audio that may lie in the ring beyond a frame's reference before
// the offset counts as out of reach.
constexpr std::uint64_t kReachSamples = 32000;
constexpr std::uint32_t kReanchorFrames = 25;
constexpr std::uint64_t kReanchorBehind = 1600;

std::uint64_t saturating_add(std::uint64_t p, std::int64_t delta) {
  if (delta >= 0) {
    const auto d = static_cast<std::uint64_t>(delta);
    return p > std::numeric_limits<std::uint64_t>::max() - d
               ? std::numeric_limits<std::uint64_t>::max()
               : p + d;
  }
  // Negated as unsigned, because the lowest int64 has no positive counterpart. For example, p =
  // 100 with delta = -160 gives 0.
  const std::uint64_t d = 0 - static_cast<std::uint64_t>(delta);
  return p < d ? 0 : p - d;
}

std::vector<float> as_floats(const std::deque<std::int16_t>& samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (auto s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

}  // namespace

void TimelineRing::push_at_position(std::uint64_t position, std::span<const std::int16_t> samples) {
  if (samples_.empty()) {
    position_ = position;
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  } else if (position >= end()) {
    // A frame that follows on directly has a gap of 0 and is simply appended.
    const std::uint64_t gap = position - end();
    if (gap > capacity_) {
      samples_.clear();
      position_ = position;
    } else {
      samples_.insert(samples_.end(), gap, 0);
    }
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  } else {
    const std::uint64_t frame_end = position + samples.size();
    if (frame_end > end()) {
      // Samples already held win over new ones: with the ring ending at 1160, a frame of 160 at
      // 1100 skips 60 and appends 100. A frame that ends at or before 1160 adds nothing.
      const auto skip = static_cast<std::size_t>(end() - position);
      samples_.insert(samples_.end(), samples.begin() + static_cast<std::ptrdiff_t>(skip),
                      samples.end());
    }
  }
  while (samples_.size() > capacity_) {
    samples_.pop_front();
    ++position_;
  }
}

void TimelineRing::drop_before(std::uint64_t position) {
  if (position <= position_) return;
  if (position >= end()) {
    position_ = position;
    samples_.clear();
    return;
  }
  samples_.erase(samples_.begin(),
                 samples_.begin() + static_cast<std::ptrdiff_t>(position - position_));
  position_ = position;
}

// Reading consumes: after a true return the same range can't be read again. A false return leaves
// the ring as it was and `out` all zeros. A range that lies wholly before the ring's start also
// gives zeros, but returns true.
bool TimelineRing::take(std::uint64_t at, std::span<std::int16_t> out) {
  std::fill(out.begin(), out.end(), std::int16_t{0});
  if (samples_.empty() || end() <= at) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t p = at + i;
    if (p >= position_ && p < end()) out[i] = samples_[static_cast<std::size_t>(p - position_)];
  }
  drop_before(at + out.size());
  return true;
}

std::int64_t ReferenceAlignment::mic_host_time(std::uint64_t position) const {
  if (mic_.stamp == 0) return 0;
  // Signed, so that a position before the anchor gives a time before its stamp. 1600 samples past
  // the anchor add 100 ms.
  const std::int64_t elapsed =
      (static_cast<std::int64_t>(position) - static_cast<std::int64_t>(mic_.position)) * kSecondNs /
      16000;
  const std::int64_t t = static_cast<std::int64_t>(mic_.stamp) + elapsed;
  return t > 0 ? t : 0;
}

void ReferenceAlignment::update_clock_offset(std::uint64_t position) {
  const std::int64_t m = mic_host_time(position);
  if (!system_ || m == 0 || system_->stamp == 0) return;
  const std::int64_t apart = m - static_cast<std::int64_t>(system_->stamp);
  // Stamps further apart leave the last offset in force.
  if (apart > kSecondNs || apart < -kSecondNs) return;
  // Example: the microphone at 8000 is 50 ms later than the system stamp at 4800. The delta is 800
  // and the offset 4800 + 800 - 8000 = -2400, so the reference is read at 5600.
  host_delta_ = apart * 16000 / kSecondNs;
  clock_offset_ = static_cast<std::int64_t>(system_->position) + host_delta_ -
                  static_cast<std::int64_t>(position);
}

std::uint64_t ReferenceAlignment::reference_at(std::uint64_t position) const {
  return saturating_add(position, total_offset());
}

bool ReferenceAlignment::should_wait(std::uint64_t queue_start, std::size_t queue_len,
                                     const TimelineRing& reference, bool system_seen,
                                     std::optional<std::uint64_t> last_system_end) {
  // Comes before the clock update, so a call with a full queue changes no state.
  if (queue_len + kFrame > 1600) return false;
  update_clock_offset(queue_start);
  const std::uint64_t need = saturating_add(reference_at(queue_start), kFrame);
  const bool reaches = !reference.empty() && reference.end() >= need;
  if (reaches || !system_seen || !last_system_end) return false;
  // Once the system stream has fallen more than a second short of the need, waiting would only
  // delay the microphone.
  return saturating_add(*last_system_end, 16000) >= need;
}

std::uint64_t ReferenceAlignment::reference_position(std::uint64_t position,
                                                     const TimelineRing& reference,
                                                     std::string* log_line) {
  std::uint64_t r = reference_at(position);
  if (reference.empty()) return r;
  // A queue ending before R + 160 wraps to a very large distance.
  const std::uint64_t d = reference.end() - r - kFrame;
  if (d <= kReachSamples) {
    // One frame within reach clears the count, so only misses in a row lead to a re-anchor. An
    // empty ring neither counts nor clears.
    reanchor_count_ = 0;
    return r;
  }
  if (++reanchor_count_ < kReanchorFrames) return r;
  reanchor_count_ = 0;
  // Example: with the ring's end at 50000 and position 40000, fresh is 8240. The reference runs
  // from 48240 to 48400, 1600 short of the end.
  const std::int64_t fresh = static_cast<std::int64_t>(reference.end()) -
                             static_cast<std::int64_t>(position + kFrame) -
                             static_cast<std::int64_t>(kReanchorBehind);
  // Built before clock_offset_ changes, while total_offset() still gives the old value.
  if (log_line != nullptr) {
    *log_line = fmt::format("live AEC: reference clock re-anchored (offset {} → {} samples)",
                            total_offset(), fresh);
  }
  clock_offset_ = fresh - acoustic_offset_;
  return saturating_add(position, fresh);
}

void ReferenceAlignment::add_mic_frame(std::span<const std::int16_t> frame) {
  mic_history_.insert(mic_history_.end(), frame.begin(), frame.end());
  while (mic_history_.size() > kHistorySamples) mic_history_.pop_front();
}

std::optional<ProbeOutcome> ReferenceAlignment::probe(std::uint64_t position, bool armed,
                                                      std::string* log_line) {
  if (!armed || position + kFrame < next_probe_ || mic_history_.size() != kHistorySamples ||
      system_history_.size() != kHistorySamples) {
    return std::nullopt;
  }
  // Set before the correlation, so a probe without a peak also waits its turn: 2 s, or 10 s once
  // three offsets are accepted.
  next_probe_ = position + kFrame + (accepted_.size() > 2 ? 160000 : 32000);
  const auto mic = as_floats(mic_history_);
  const auto system = as_floats(system_history_.samples());
  auto peak = xcorr::cross_correlate(mic, system, 4000, 0.002f);
  if (!peak) return std::nullopt;
  // Both histories end at the newest sample, so at lag 0 the offset is the distance between their
  // ends. An echo heard later in the microphone lowers it by the lag.
  const std::int64_t offset = static_cast<std::int64_t>(system_history_.end() - kFrame) -
                              peak->lag - static_cast<std::int64_t>(position);
  return accept_probe(offset, peak->peak_ratio, log_line);
}

ProbeOutcome ReferenceAlignment::accept_probe(std::int64_t offset, float ratio,
                                              std::string* log_line) {
  ProbeOutcome outcome{offset, ratio, false};
  const bool consistent = ratio >= 5.0f && previous_ && std::abs(offset - *previous_) <= 320;
  // Kept even when this probe is rejected, so two weaker probes in a row that agree within 20 ms
  // can confirm each other.
  previous_ = offset;
  if (!(ratio >= 10.0f || consistent)) return outcome;
  accepted_.push_back(offset);
  // The last three are kept, and their median outvotes one stray: 3000, 3040 and 9000 give 3040.
  // With two, the larger is taken.
  if (accepted_.size() == 4) accepted_.erase(accepted_.begin());
  if (accepted_.size() < 2) return outcome;
  auto sorted = accepted_;
  std::sort(sorted.begin(), sorted.end());
  // The canceller only models echo that arrives after its reference: a
  // reference lined up exactly with the echo leaves it nothing to learn, so
  // the reference is read a little ahead of the measured echo.
  const std::int64_t echo = sorted[sorted.size() / 2];
  const std::int64_t target = echo + kRenderLeadSamples;
  if (std::abs(target - total_offset()) <= 160) return outcome;
  // A canceller that already hears the echo after its reference, within the
  // reach it models on its own, has learnt the path as it is: moving the
  // reference under it throws that away (a 150 ms echo path kept 21 dB of
  // echo reduction in place and dropped to 10 dB once moved to 20 ms).
  const std::int64_t lead = total_offset() - echo;
  // Example: echo 3040 and total offset 5440 make a lead of 2400 (150 ms), which stays. A total of
  // 3000 puts the reference 40 behind the echo, so it moves to 3360.
  if (lead >= kRenderLeadSamples / 2 && lead <= kModelledLeadSamples) return outcome;
  if (log_line != nullptr) {
    *log_line = fmt::format("live AEC: acoustic offset {} → {} samples", total_offset(), target);
  }
  acoustic_offset_ = target - clock_offset_;
  // Misses counted under the old offset say nothing about the new one.
  reanchor_count_ = 0;
  outcome.applied = true;
  return outcome;
}

}  // namespace tamsu::live
