#include "capture_ring.hpp"

#include <algorithm>
#include <bit>
#include <limits>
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
  settled_ = 0;
  if (starting()) {
    const bool proof = buffer.stamp_ns != 0 && buffer.stamp_ns >= start_[0].stamp_ns + proof_ns_;
    // Kept back until the proof span has passed, and past it while the
    // stamps there dip below the first for less time than tells a late
    // start from a stale stamp: turns that stay late for most of the span
    // after a stall leave only its end to show the line.
    if (buffer.stamp_ns != 0 && start_count_ + 1 < kMaxHeld && (!proof || !start_anchor(buffer))) {
      start_[start_count_++] = buffer;
      return Verdict{std::span<const std::uint64_t>(silences_.data(), 0), std::nullopt};
    }
    end_start(proof ? &buffer : nullptr);
  }
  if (origin_ns_ == 0 && buffer.stamp_ns != 0 && proof_ns_ != 0) {
    // A track's first stamp may be a late turn's: kept back until the
    // stamps of a proof span show where its time line starts.
    start_[0] = buffer;
    start_count_ = 1;
    return Verdict{std::span<const std::uint64_t>(silences_.data(), settled_), std::nullopt};
  }
  Verdict verdict = take_one(buffer);
  verdict.held_silences = std::span<const std::uint64_t>(silences_.data(), settled_);
  return verdict;
}

void GapTracker::end_start(const RingBuffer* proof) {
  const std::int64_t anchor = proof != nullptr ? start_anchor(*proof).value_or(0) : 0;
  const std::size_t count = std::exchange(start_count_, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const Verdict verdict = take_one(start_[i]);
    if (i == 0) {
      // The time line starts where the stamps after the first keep it.
      level_ns_ = anchor;
      stamp_ = line_stamp(reach_);
    }
    // One that joins no hold is settled here, after those it settled.
    if (verdict.silence) {
      silences_[settled_] = *verdict.silence;
      stamps_[settled_] = stamp_;
      ++settled_;
    }
  }
}

std::optional<std::int64_t> GapTracker::start_anchor(const RingBuffer& proof) const {
  // The offsets after the first buffer, counted from its stamp, the proof's
  // last. A run of them up to the proof, each more than half its buffer
  // below the first's, that lasts half the proof span shows the first
  // stamps late (a turn's stale stamp is back at the level the turn after):
  // as after a hole, the lowest of the run is where the line lies, since a
  // late turn's stamp stands above it only until the turns catch up (the
  // first turns after a stall can be one cycle late, then two).
  const std::uint64_t origin = start_[0].stamp_ns;
  const auto start_offset = [&](std::uint64_t stamp_ns, std::uint64_t reach) {
    return static_cast<std::int64_t>(stamp_ns) - static_cast<std::int64_t>(origin) -
           static_cast<std::int64_t>(to_ns(reach));
  };
  const auto dips = [](std::int64_t offset, std::uint64_t length_ns) {
    return offset < 0 && static_cast<std::uint64_t>(-offset) * 2 > length_ns;
  };
  // Each one's offset, the proof's last.
  std::array<std::int64_t, kMaxHeld> offsets{};
  std::uint64_t reach = 0;
  for (std::size_t i = 1; i < start_count_; ++i) {
    reach += start_[i].samples;
    offsets[i] = start_offset(start_[i].stamp_ns, reach);
  }
  reach += proof.samples;
  std::int64_t lowest = start_offset(proof.stamp_ns, reach);
  if (!dips(lowest, to_ns(proof.samples))) return 0;
  std::uint64_t run_from = proof.stamp_ns;
  for (std::size_t i = start_count_; i-- > 1;) {
    if (!dips(offsets[i], to_ns(start_[i].samples))) break;
    lowest = std::min(lowest, offsets[i]);
    run_from = start_[i].stamp_ns;
  }
  if (proof.stamp_ns < run_from) return 0;
  // A run that reaches the proof but is too short yet: the stamps after it
  // settle whether it lasts.
  if ((proof.stamp_ns - run_from) * 2 < proof_ns_) return std::nullopt;
  return lowest;
}

GapTracker::Verdict GapTracker::take_one(const RingBuffer& buffer) {
  Verdict verdict;
  const std::uint64_t length_ns = to_ns(buffer.samples);
  if (origin_ns_ == 0 || buffer.stamp_ns == 0) {
    release_due(std::numeric_limits<std::uint64_t>::max());
    origin_ns_ = buffer.stamp_ns;
    reach_ = 0;
    level_ns_ = 0;
    verdict.silence = buffer.lost_before;
    stamp_ = buffer.stamp_ns;
    return verdict;
  }
  if (held_count_ == kMaxHeld) settle(nullptr, held_[0].stamp_ns, true);
  // The stamp is the time of a buffer's last sample.
  reach_ += buffer.samples;
  const Held entry{buffer.stamp_ns, reach_, length_ns, buffer.lost_before};
  // A buffer stamped the proof span after a held one shows, with those
  // between, whether the jump lasted; its own offset counts, so one that
  // is back at the level settles the jump as no hole.
  if (held_count_ > 0 && proof_ns_ != 0 && buffer.stamp_ns >= held_[0].stamp_ns + proof_ns_) {
    settle(&entry, buffer.stamp_ns - proof_ns_, true);
  }
  if (held_count_ > 0) {
    const std::int64_t rise = offset(buffer.stamp_ns, reach_) - level_ns_;
    if (is_jump(rise, length_ns)) {
      // Still above the level: the jump may yet be a hole, or a lateness
      // that lasts more than one turn.
      held_[held_count_++] = Held{buffer.stamp_ns, reach_, length_ns, buffer.lost_before};
      return verdict;
    }
    // Back at the level: the held stamps were late, no hole among them.
    settle(&entry, std::numeric_limits<std::uint64_t>::max(), true);
  }
  return take_free(buffer, length_ns, verdict);
}

GapTracker::Verdict GapTracker::take_free(const RingBuffer& buffer, std::uint64_t length_ns,
                                          Verdict verdict) {
  const std::int64_t rise = offset(buffer.stamp_ns, reach_) - level_ns_;
  verdict.silence = 0;
  // Stamped earlier than its samples reach: they run ahead of the stamps,
  // and the next rise is that much less of a hole. Less than half a buffer
  // is the clock's jitter, not a hole: the level follows it.
  if (rise > 0 && !is_jump(rise, length_ns)) level_ns_ += rise;
  if (!is_jump(rise, length_ns)) {
    stamp_ = line_stamp(reach_);
    return verdict;
  }
  verdict.silence.reset();
  held_[0] = Held{buffer.stamp_ns, reach_, length_ns, buffer.lost_before};
  held_count_ = 1;
  return verdict;
}

std::span<const std::uint64_t> GapTracker::release(std::uint64_t due_ns) {
  settled_ = 0;
  // No stamp came in time to show where the line starts: it starts at the
  // first.
  if (starting()) {
    // Kept past the proof span, the start waits for its stamps as long as
    // they keep coming.
    const RingBuffer& last = start_[start_count_ - 1];
    const bool past_span = last.stamp_ns >= start_[0].stamp_ns + proof_ns_;
    if ((past_span ? last : start_[0]).stamp_ns <= due_ns) end_start(nullptr);
  }
  release_due(due_ns);
  return std::span<const std::uint64_t>(silences_.data(), settled_);
}

void GapTracker::release_due(std::uint64_t due_ns) {
  if (held_count_ > 0 && held_[0].stamp_ns <= due_ns) settle(nullptr, due_ns, false);
}

void GapTracker::settle(const Held* later, std::uint64_t due_ns, bool proven) {
  // Silence settled before a buffer moves every later one along as well.
  std::uint64_t filled = 0;
  std::size_t k = 0;
  for (; k < held_count_; ++k) {
    const Held& held = held_[k];
    // A jump of its own that is not due yet keeps its own time to be
    // settled, and the ones after it theirs.
    if (k > 0 && held.stamp_ns > due_ns &&
        is_jump(offset(held.stamp_ns, held.reach + filled) - level_ns_, held.length_ns)) {
      break;
    }
    std::uint64_t silence = 0;
    if (proven) {
      // A late stamp rises only until the turns catch up; a lost cycle
      // stays risen in every stamp after it.
      std::int64_t lowest = offset(held.stamp_ns, held.reach + filled);
      for (std::size_t j = k + 1; j < held_count_; ++j) {
        lowest = std::min(lowest, offset(held_[j].stamp_ns, held_[j].reach + filled));
      }
      if (later != nullptr)
        lowest = std::min(lowest, offset(later->stamp_ns, later->reach + filled));
      if (lowest > level_ns_) {
        silence = fill(lowest - level_ns_, held.length_ns, held.lost);
        level_ns_ = lowest - static_cast<std::int64_t>(to_ns(silence));
      }
    } else {
      // Nothing showed a hole: only what the ring itself lost is one.
      silence = held.lost;
      level_ns_ -= static_cast<std::int64_t>(to_ns(silence));
    }
    filled += silence;
    silences_[settled_] = silence;
    stamps_[settled_] = line_stamp(held.reach + filled);
    ++settled_;
  }
  // The ones still held, to the front, their reach past the silence now
  // settled before them.
  std::size_t kept = 0;
  for (std::size_t j = k; j < held_count_; ++j) {
    held_[kept] = held_[j];
    held_[kept].reach += filled;
    ++kept;
  }
  held_count_ = kept;
  reach_ += filled;
}

std::uint64_t GapTracker::line_stamp(std::uint64_t reach) const {
  if (origin_ns_ == 0) return 0;
  const std::int64_t at =
      static_cast<std::int64_t>(origin_ns_) + level_ns_ + static_cast<std::int64_t>(to_ns(reach));
  return at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

std::uint64_t GapTracker::to_ns(std::uint64_t samples) const {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(samples) * kNanosPerSecond /
                                    rate_);
}

std::int64_t GapTracker::offset(std::uint64_t stamp_ns, std::uint64_t reach) const {
  return static_cast<std::int64_t>(stamp_ns) - static_cast<std::int64_t>(origin_ns_) -
         static_cast<std::int64_t>(to_ns(reach));
}

std::uint64_t GapTracker::fill(std::int64_t gap_ns, std::uint64_t length_ns,
                               std::uint64_t lost) const {
  const auto gap = static_cast<std::uint64_t>(gap_ns);
  // Less than half a buffer is the clock's jitter, not a hole.
  if (gap * 2 <= length_ns) return 0;
  const auto samples = static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(gap) * rate_ + kNanosPerSecond / 2) / kNanosPerSecond);
  const std::uint64_t limit = std::uint64_t{rate_} * WavFrameWriter::kMaxGapSeconds;
  // A jump past the writer's own limit is a clock glitch, not lost audio.
  if (samples > limit) return lost;
  return samples;
}

}  // namespace tamsu::audio::detail
