#include "capture_ring.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "tamsu/audio/wav_writer.hpp"

namespace tamsu::audio::detail {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

CaptureRing::CaptureRing(std::size_t sample_capacity, std::size_t buffer_capacity)
    : samples_(std::bit_ceil(std::max<std::size_t>(sample_capacity, 2))),
      buffers_(std::bit_ceil(std::max<std::size_t>(buffer_capacity, 2))),
      sample_mask_(samples_.size() - 1),
      buffer_mask_(buffers_.size() - 1) {}

bool CaptureRing::push(std::span<const std::int16_t> samples, std::uint64_t stamp_ns,
                       bool zero) noexcept {
  const std::uint64_t sample_tail = sample_tail_.load(std::memory_order_relaxed);
  const std::uint64_t buffer_tail = buffer_tail_.load(std::memory_order_relaxed);
  const std::uint64_t sample_room =
      samples_.size() - (sample_tail - sample_head_.load(std::memory_order_acquire));
  const std::uint64_t buffer_room =
      buffers_.size() - (buffer_tail - buffer_head_.load(std::memory_order_acquire));
  if (samples.size() > sample_room || buffer_room == 0) {
    pending_lost_ += samples.size();
    lost_samples_.fetch_add(samples.size(), std::memory_order_relaxed);
    lost_buffers_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t at = sample_tail;
  for (const std::int16_t sample : samples) {
    samples_[at & sample_mask_] = zero ? std::int16_t{0} : sample;
    ++at;
  }
  buffers_[buffer_tail & buffer_mask_] =
      RingBuffer{stamp_ns, static_cast<std::uint32_t>(samples.size()), pending_lost_};
  pending_lost_ = 0;
  sample_tail_.store(at, std::memory_order_release);
  buffer_tail_.store(buffer_tail + 1, std::memory_order_release);
  return true;
}

std::optional<RingBuffer> CaptureRing::pop(std::vector<std::int16_t>& out) {
  const std::uint64_t buffer_head = buffer_head_.load(std::memory_order_relaxed);
  if (buffer_head == buffer_tail_.load(std::memory_order_acquire)) return std::nullopt;
  const RingBuffer buffer = buffers_[buffer_head & buffer_mask_];
  // The buffer record is published after its samples, so they are in.
  std::uint64_t at = sample_head_.load(std::memory_order_relaxed);
  out.resize(buffer.samples);
  for (std::uint32_t i = 0; i < buffer.samples; ++i) {
    out[i] = samples_[at & sample_mask_];
    ++at;
  }
  sample_head_.store(at, std::memory_order_release);
  buffer_head_.store(buffer_head + 1, std::memory_order_release);
  return buffer;
}

GapTracker::Verdict GapTracker::take(const RingBuffer& buffer) {
  Verdict verdict;
  const std::uint64_t last = std::exchange(last_stamp_ns_, buffer.stamp_ns);
  if (last == 0 || buffer.stamp_ns == 0) {
    verdict.held_silence = release();
    ahead_ns_ = 0;
    verdict.silence = buffer.lost_before;
    return verdict;
  }
  // The stamp is the time of a buffer's last sample: from one stamp to the
  // next lie the next buffer's samples, and whatever the stream skipped.
  const std::uint64_t length_ns = std::uint64_t{buffer.samples} * kNanosPerSecond / rate_;
  if (buffer.stamp_ns <= last + length_ns) {
    std::uint64_t behind_ns = last + length_ns - buffer.stamp_ns;
    if (held_) {
      // The held buffer was stamped late by as much as this stamp falls
      // back: that much of its jump was no hole.
      const std::uint64_t late_ns = std::min(behind_ns, held_gap_ns_);
      held_gap_ns_ -= late_ns;
      behind_ns -= late_ns;
      verdict.held_silence = release();
    }
    // Stamped earlier than its samples reach (a turn that read the cycle's
    // time before it moved on): the samples run ahead of the stamps, and
    // the next jump is that much less of a hole.
    ahead_ns_ += behind_ns;
    verdict.silence = 0;
    return verdict;
  }
  // The next stamp moves on at least as far as its samples: the held jump
  // was all hole.
  verdict.held_silence = release();
  std::uint64_t gap_ns = buffer.stamp_ns - last - length_ns;
  const std::uint64_t covered = std::min(gap_ns, ahead_ns_);
  gap_ns -= covered;
  ahead_ns_ -= covered;
  if (fill(gap_ns, length_ns, buffer.lost_before) == 0) {
    verdict.silence = 0;
    return verdict;
  }
  held_ = true;
  held_gap_ns_ = gap_ns;
  held_length_ns_ = length_ns;
  held_lost_ = buffer.lost_before;
  return verdict;
}

std::optional<std::uint64_t> GapTracker::release() {
  if (!held_) return std::nullopt;
  held_ = false;
  return fill(held_gap_ns_, held_length_ns_, held_lost_);
}

std::uint64_t GapTracker::fill(std::uint64_t gap_ns, std::uint64_t length_ns,
                               std::uint64_t lost) const {
  // Less than half a buffer is the clock's jitter, not a hole.
  if (gap_ns * 2 <= length_ns) return 0;
  const auto samples = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(gap_ns) * rate_ + kNanosPerSecond / 2) / kNanosPerSecond);
  const std::uint64_t limit = std::uint64_t{rate_} * WavFrameWriter::kMaxGapSeconds;
  // A jump past the writer's own limit is a clock glitch, not lost audio.
  if (samples > limit) return lost;
  return samples;
}

}  // namespace tamsu::audio::detail
