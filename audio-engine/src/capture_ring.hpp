// The hand-over of one track's samples from PipeWire's real-time thread to
// the recording's writer thread: a single-producer, single-consumer ring of
// samples and a second one of buffer records (stamp, length, samples lost
// before it). Both are allocated once; `push` copies and publishes with
// atomics and never blocks, allocates, logs or calls the system. A buffer
// that does not fit is counted as lost, and the count rides on the next
// buffer that does, so the writer can keep the time line.
//
//   producer (process callback):  ring.push(samples, stamp_ns);
//   consumer (writer thread):     while (auto buffer = ring.pop(out)) { ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tamsu::audio::detail {

// 2.048 s at 16 kHz.
inline constexpr std::size_t kCaptureRingSamples = 32768;
// Far more buffers than 2 s can hold at the smallest quantum PipeWire uses.
inline constexpr std::size_t kCaptureRingBuffers = 4096;

struct RingBuffer {
  std::uint64_t stamp_ns = 0;     // the stream's CLOCK_MONOTONIC time at delivery; 0 = none
  std::uint32_t samples = 0;      // its length, now at the front of `out`
  std::uint64_t lost_before = 0;  // samples dropped for want of room just before it
};

class CaptureRing {
 public:
  // Both capacities are rounded up to powers of two.
  explicit CaptureRing(std::size_t sample_capacity = kCaptureRingSamples,
                       std::size_t buffer_capacity = kCaptureRingBuffers);
  CaptureRing(const CaptureRing&) = delete;
  CaptureRing& operator=(const CaptureRing&) = delete;

  // Producer side. Zeros go in instead of the samples when `zero` is set.
  // False when there was no room: the buffer is counted as lost.
  bool push(std::span<const std::int16_t> samples, std::uint64_t stamp_ns,
            bool zero = false) noexcept;

  // Consumer side: the oldest buffer, its samples copied into `out`
  // (resized to fit), or none when the ring is empty.
  std::optional<RingBuffer> pop(std::vector<std::int16_t>& out);

  // Samples and buffers dropped because the ring was full, over its life.
  std::uint64_t lost_samples() const { return lost_samples_.load(std::memory_order_relaxed); }
  std::uint64_t lost_buffers() const { return lost_buffers_.load(std::memory_order_relaxed); }
  std::size_t sample_capacity() const { return samples_.size(); }

 private:
  std::vector<std::int16_t> samples_;
  std::vector<RingBuffer> buffers_;
  std::size_t sample_mask_;
  std::size_t buffer_mask_;
  // Positions only grow; head is the consumer's, tail the producer's.
  alignas(64) std::atomic<std::uint64_t> sample_head_{0};
  alignas(64) std::atomic<std::uint64_t> sample_tail_{0};
  alignas(64) std::atomic<std::uint64_t> buffer_head_{0};
  alignas(64) std::atomic<std::uint64_t> buffer_tail_{0};
  // The producer's own: lost since the last buffer that went in.
  std::uint64_t pending_lost_ = 0;
  std::atomic<std::uint64_t> lost_samples_{0};
  std::atomic<std::uint64_t> lost_buffers_{0};
};

// The consumer's view of a track's buffers: where the stamps show that the
// stream skipped time (a lost cycle, a buffer withheld, a full ring), the
// exact number of samples of silence that keep the track on its time line.
//
// A stamp can be wrong either way by a cycle: a turn that ran early of its
// cycle reads a stale time (the samples then run ahead of the stamps), and a
// turn that ran so late that the graph had moved on reads the next cycle's
// time for the old cycle's buffer. The second looks like a lost cycle until
// the next stamp falls back by the same amount, so a buffer whose stamp
// jumps is held back until the next stamp settles how much of the jump was
// a hole; the caller keeps its samples meanwhile.
//
//   auto verdict = gaps.take(buffer);
//   if (verdict.held_silence) write(held, *verdict.held_silence);
//   if (verdict.silence) write(buffer, *verdict.silence); else hold(buffer);
//   ... and when no next buffer comes in time: if (auto s = gaps.release()) write(held, *s);
class GapTracker {
 public:
  struct Verdict {
    // The silence before the buffer held back last, now settled; none when
    // no buffer was held.
    std::optional<std::uint64_t> held_silence;
    // The silence before this buffer; none when it is held.
    std::optional<std::uint64_t> silence;
  };

  explicit GapTracker(std::uint32_t rate) : rate_(rate < 1 ? 1 : rate) {}
  Verdict take(const RingBuffer& buffer);
  // The held buffer's silence when no later stamp will settle it (a cut, the
  // end, the writer's hold limit): the whole jump its stamp shows.
  std::optional<std::uint64_t> release();
  bool holding() const { return held_; }

 private:
  // The samples of silence for a jump of `gap_ns` before a buffer of
  // `length_ns`.
  std::uint64_t fill(std::uint64_t gap_ns, std::uint64_t length_ns, std::uint64_t lost) const;

  std::uint32_t rate_;
  std::uint64_t last_stamp_ns_ = 0;
  // How far the samples taken run ahead of the stamps.
  std::uint64_t ahead_ns_ = 0;
  // The held buffer's jump, its length and its ring loss.
  bool held_ = false;
  std::uint64_t held_gap_ns_ = 0;
  std::uint64_t held_length_ns_ = 0;
  std::uint64_t held_lost_ = 0;
};

}  // namespace tamsu::audio::detail
