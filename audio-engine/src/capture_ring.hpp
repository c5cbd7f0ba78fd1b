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

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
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
// Each buffer has an offset: its stamp less the time its samples reach on
// the track (fills included). A stamp can be wrong either way by a cycle: a
// turn that ran early of its cycle reads a stale time (the offset dips, and
// the samples run ahead of the stamps), and a turn that ran so late that the
// graph had moved on reads the next cycle's time for the old cycle's buffer
// (the offset rises for as long as the turns stay late). Only a lasting rise
// is a hole, and only the stamps after it can show that it lasts. So a
// buffer whose offset rises is held back, with the buffers after it, until
// their stamps settle the jump: a later offset back at the level before it
// settles every one (nothing to fill); a later buffer stamped the proof span
// after it, or a full hold, settles it with the lowest offset seen from it
// to that buffer, less the level (the hole). Without such stamps (the
// stream stops, a chunk cut, the end) no hole is proven, and the held
// buffers are written one after another with no silence between them but
// what the ring itself lost. The caller keeps the held buffers' samples
// meanwhile and writes them in order.
//
// With the silences, each buffer gets the time its last sample has on the
// track's time line (its stamp as the level says it, a late or early stamp
// corrected); the frames and the chunk cuts go by that time.
//
//   auto verdict = gaps.take(buffer);
//   for (k : settled held) write(held.pop_front(), verdict.held_silences[k],
//   gaps.held_stamps()[k]); if (verdict.silence) write(buffer, *verdict.silence, gaps.stamp());
//   else held.push_back(buffer);
//   ... when nothing comes in time:
//   for (silence : gaps.release(due)) write(held.pop_front(), silence, ...);
class GapTracker {
 public:
  // The most buffers held back at once: at PipeWire's smallest usual
  // quantum (256 samples of 48 kHz, 5.3 ms) more than the proof span.
  static constexpr std::size_t kMaxHeld = 64;

  struct Verdict {
    // The silences before the oldest buffers held back, now settled, one
    // each, oldest first; empty when none was. Valid until the next call.
    std::span<const std::uint64_t> held_silences;
    // The silence before this buffer; none when it is held.
    std::optional<std::uint64_t> silence;
  };

  // `proof_ns`: a buffer stamped that long after a held one settles it on
  // the offsets seen from it up to and with that buffer (0: only a full
  // hold or a return to the level does).
  explicit GapTracker(std::uint32_t rate, std::uint64_t proof_ns = 0)
      : rate_(rate < 1 ? 1 : rate), proof_ns_(proof_ns) {}
  Verdict take(const RingBuffer& buffer);
  // Lets held buffers go without a proven hole, when no later stamp will
  // settle them (a cut, the end: every one) or has not in time (the
  // writer's wait: those stamped at `due_ns` or before, and the ones after
  // them that are no jump of their own). Their silences (what the ring
  // lost before them), oldest first; empty when none was let go. Valid
  // until the next call.
  std::span<const std::uint64_t> release(
      std::uint64_t due_ns = std::numeric_limits<std::uint64_t>::max());
  // The time-line stamps of the held buffers the last call settled, in the
  // order of its silences; and of the buffer the last take() did not hold.
  // 0 on a track without stamps.
  std::span<const std::uint64_t> held_stamps() const {
    return std::span<const std::uint64_t>(stamps_.data(), settled_);
  }
  std::uint64_t stamp() const { return stamp_; }
  bool holding() const { return held_count_ > 0 || starting(); }
  std::size_t held() const { return held_count_ + start_count_; }

 private:
  struct Held {
    std::uint64_t stamp_ns = 0;
    std::uint64_t reach = 0;  // samples up to its last one, without the fills still open
    std::uint64_t length_ns = 0;
    std::uint64_t lost = 0;
  };

  bool starting() const { return start_count_ > 0; }
  // The first buffers kept back go through take_one now, the first on the
  // line `start_anchor` gives with `proof` (none: the line of the first
  // stamp); the verdicts go on after those already settled by this call.
  void end_start(const RingBuffer* proof);
  // Where the stamps up to `proof` put the time line's start, as an offset
  // from the first stamp's: 0, or below it when they show it late; none
  // while they dip below it for too short a time to tell yet.
  std::optional<std::int64_t> start_anchor(const RingBuffer& proof) const;
  // take() once the line's start is settled; the silences it settles go on
  // after those already settled by this call.
  Verdict take_one(const RingBuffer& buffer);
  // release() without forgetting what this call settled before.
  void release_due(std::uint64_t due_ns);
  std::uint64_t to_ns(std::uint64_t samples) const;
  std::int64_t offset(std::uint64_t stamp_ns, std::uint64_t reach) const;
  // Where a sample that reaches `reach` lies on the track's time line.
  std::uint64_t line_stamp(std::uint64_t reach) const;
  bool is_jump(std::int64_t rise, std::uint64_t length_ns) const {
    return rise > 0 && static_cast<std::uint64_t>(rise) * 2 > length_ns;
  }
  // Settles the held buffers, oldest first, each on the lowest offset seen
  // since it (`later`'s too: a buffer that is not held), up to the first
  // after the oldest that is a jump of its own and stamped after `due_ns`.
  // `proven` false: no hole, only what the ring lost. Their silences go on
  // after those already settled by this call.
  void settle(const Held* later, std::uint64_t due_ns, bool proven);
  // The verdict on a buffer that joins no hold.
  Verdict take_free(const RingBuffer& buffer, std::uint64_t length_ns, Verdict verdict);
  // The samples of silence for a rise of `gap_ns` before a buffer of
  // `length_ns`.
  std::uint64_t fill(std::int64_t gap_ns, std::uint64_t length_ns, std::uint64_t lost) const;

  std::uint32_t rate_;
  std::uint64_t proof_ns_;
  // The stamp the offsets count from; 0: none yet.
  std::uint64_t origin_ns_ = 0;
  // Samples since the origin's, silence filled included.
  std::uint64_t reach_ = 0;
  // The offset of the track's time line: a buffer above it by more than
  // half its length is a jump.
  std::int64_t level_ns_ = 0;
  std::array<Held, kMaxHeld> held_{};
  std::size_t held_count_ = 0;
  // A track's first buffers, kept back until the stamps of a proof span
  // after the first show where its line starts (past the span while the
  // stamps at its end dip below the first's for too short a time to tell).
  std::array<RingBuffer, kMaxHeld> start_{};
  std::size_t start_count_ = 0;
  std::array<std::uint64_t, kMaxHeld> silences_{};
  std::array<std::uint64_t, kMaxHeld> stamps_{};
  std::uint64_t stamp_ = 0;
  // How many of `silences_` the current call has settled.
  std::size_t settled_ = 0;
};

}  // namespace tamsu::audio::detail
