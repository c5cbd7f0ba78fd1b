// Where the far-end reference for a microphone frame lies on the system
// stream. Two estimates add up: the clock offset, from the host stamps of
// both streams, and the acoustic offset, from cross-correlating the last two
// seconds of both. When the reference drifts out of reach for 250 ms the
// clock offset is re-anchored to read 100 ms behind the newest reference.
//
//   ReferenceAlignment align;
//   align.on_mic_stamp(stamp, position);  align.on_system_stamp(...);
//   if (align.should_wait(queue_start, queue_len, reference, system_seen, last_end)) wait;
//   align.update_clock_offset(P);
//   auto r = align.reference_position(P, reference);   // may re-anchor
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamsu::live {

// Samples with the timeline position of the first, at most `capacity` long.
class TimelineRing {
 public:
  explicit TimelineRing(std::size_t capacity) : capacity_(capacity) {}

  // Places a frame at its position: a gap is zero-filled (or, larger than
  // the capacity, restarts the ring there); what overlaps is skipped.
  void push_at_position(std::uint64_t position, std::span<const std::int16_t> samples);
  // 160 (or out.size()) samples at `at` into `out`, zeros where missing;
  // false when the ring holds nothing at or after `at`. Drops everything
  // before at + out.size().
  bool take(std::uint64_t at, std::span<std::int16_t> out);
  // Drops everything before `position`.
  void drop_before(std::uint64_t position);

  std::uint64_t position() const { return position_; }
  std::uint64_t end() const { return position_ + samples_.size(); }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const std::deque<std::int16_t>& samples() const { return samples_; }

 private:
  std::size_t capacity_;
  std::uint64_t position_ = 0;
  std::deque<std::int16_t> samples_;
};

inline constexpr std::uint64_t kHistorySamples = 32000;
// How far ahead of the measured echo the reference is read once the probe
// has measured it (20 ms).
inline constexpr std::int64_t kRenderLeadSamples = 320;
// How late after its reference an echo may come for the canceller to find
// and model it by itself (250 ms, the probe's own reach).
inline constexpr std::int64_t kModelledLeadSamples = 4000;

struct ProbeOutcome {
  std::int64_t offset = 0;
  float ratio = 0;
  bool applied = false;
};

class ReferenceAlignment {
 public:
  struct Anchor {
    std::uint64_t stamp = 0;
    std::uint64_t position = 0;
  };

  void on_mic_stamp(std::uint64_t stamp, std::uint64_t position) { mic_ = {stamp, position}; }
  void on_system_stamp(std::uint64_t stamp, std::uint64_t position) { system_ = {stamp, position}; }

  // The microphone's host time at `position`; 0 when unknown.
  std::int64_t mic_host_time(std::uint64_t position) const;
  // Moves the clock offset when both stamps lie within a second of each
  // other at `position`.
  void update_clock_offset(std::uint64_t position);

  std::int64_t total_offset() const { return clock_offset_ + acoustic_offset_; }
  // R(p): p + total offset, saturating at both ends.
  std::uint64_t reference_at(std::uint64_t position) const;

  // Whether the loop should wait for the reference before the frame at the
  // queue's start (at most 90 ms of microphone queued, the system stream
  // less than a second behind).
  bool should_wait(std::uint64_t queue_start, std::size_t queue_len, const TimelineRing& reference,
                   bool system_seen, std::optional<std::uint64_t> last_system_end);

  // R for the frame at `position`, re-anchoring after 25 frames in a row
  // with the reference out of reach. `log_line` receives the log text when
  // it re-anchors.
  std::uint64_t reference_position(std::uint64_t position, const TimelineRing& reference,
                                   std::string* log_line = nullptr);

  // Feeds one raw microphone frame to the history (system frames go to
  // system_history() by the caller).
  void add_mic_frame(std::span<const std::int16_t> frame);
  TimelineRing& system_history() { return system_history_; }

  // Runs the acoustic probe when due (armed, histories full). Nothing when
  // it did not run or found no clear peak.
  std::optional<ProbeOutcome> probe(std::uint64_t position, bool armed,
                                    std::string* log_line = nullptr);
  // The acceptance step on its own, given a probe's lag-derived offset.
  ProbeOutcome accept_probe(std::int64_t offset, float ratio, std::string* log_line = nullptr);

  std::int64_t clock_offset() const { return clock_offset_; }
  std::int64_t acoustic_offset() const { return acoustic_offset_; }
  std::int64_t host_delta() const { return host_delta_; }
  const std::optional<Anchor>& system_anchor() const { return system_; }
  const Anchor& mic_anchor() const { return mic_; }
  std::uint32_t reanchor_count() const { return reanchor_count_; }

 private:
  Anchor mic_;
  std::optional<Anchor> system_;
  std::int64_t clock_offset_ = 0;
  std::int64_t host_delta_ = 0;
  std::int64_t acoustic_offset_ = 0;
  std::uint32_t reanchor_count_ = 0;
  std::deque<std::int16_t> mic_history_;
  TimelineRing system_history_{kHistorySamples};
  std::uint64_t next_probe_ = kHistorySamples;
  std::vector<std::int64_t> accepted_;
  std::optional<std::int64_t> previous_;
};

}  // namespace tamsu::live
