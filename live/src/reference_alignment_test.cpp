#include "reference_alignment.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tamsu::live {
namespace {

constexpr std::uint64_t T = 5'000'000'000;

std::vector<std::int16_t> tone(std::size_t n, std::int16_t value = 100) {
  return std::vector<std::int16_t>(n, value);
}

TEST(ReferenceAlignment, ClockOffsetFollowsStampsWithinASecond) {
  ReferenceAlignment align;
  align.on_mic_stamp(T, 16000);
  align.on_system_stamp(T - 500'000'000, 8000);
  align.update_clock_offset(16000);
  EXPECT_EQ(align.host_delta(), 8000);
  EXPECT_EQ(align.clock_offset(), 0);

  // The system stream one second further along on its own timeline.
  align.on_system_stamp(T - 500'000'000, 24000);
  align.update_clock_offset(16000);
  EXPECT_EQ(align.clock_offset(), 16000);

  // Stamps 1.5 s apart: the offset stays.
  align.on_system_stamp(T - 1'500'000'000, 0);
  align.update_clock_offset(16000);
  EXPECT_EQ(align.clock_offset(), 16000);
  EXPECT_EQ(align.reference_at(100), 16100u);
}

TEST(ReferenceAlignment, ReanchorsAfter25FramesOutOfReach) {
  ReferenceAlignment align;
  TimelineRing reference(80000);
  // Queue end exactly R + 160 + 32000 for the frame at 0: in reach.
  reference.push_at_position(0, tone(32160));
  for (int i = 0; i < 30; ++i) align.reference_position(0, reference);
  EXPECT_EQ(align.reanchor_count(), 0u);

  // One sample more counts; the 25th counted frame in a row re-anchors.
  reference.push_at_position(32160, tone(1));
  std::string log;
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(align.reference_position(0, reference, &log), 0u);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(align.reanchor_count(), 24u);
  const std::uint64_t r = align.reference_position(0, reference, &log);
  EXPECT_EQ(r, 32161u - 160 - 1600);
  EXPECT_EQ(align.clock_offset(), 32161 - 160 - 1600);
  EXPECT_EQ(log, "live AEC: reference clock re-anchored (offset 0 → 30401 samples)");
  EXPECT_EQ(align.reanchor_count(), 0u);

  // A reference behind the frame counts as well; an empty queue leaves the
  // counter as it is.
  ReferenceAlignment behind;
  TimelineRing late(80000);
  late.push_at_position(0, tone(100));
  behind.reference_position(1000, late);
  EXPECT_EQ(behind.reanchor_count(), 1u);
  TimelineRing none(80000);
  behind.reference_position(1000, none);
  EXPECT_EQ(behind.reanchor_count(), 1u);
}

TEST(ReferenceAlignment, WaitsOnlyForAShortQueueAndANearSystemStream) {
  TimelineRing reference(80000);
  reference.push_at_position(0, tone(100));
  struct Case {
    std::size_t queued;
    bool system_seen;
    std::uint64_t last_end;
    bool waits;
  };
  // The next frame needs 0..160; the system stream ends at 100.
  const std::vector<Case> cases = {
      {1440, true, 100, true},
      {1441, true, 100, false},
      {1440, false, 100, false},
  };
  for (const auto& c : cases) {
    ReferenceAlignment align;
    EXPECT_EQ(align.should_wait(0, c.queued, reference, c.system_seen, c.last_end), c.waits)
        << c.queued;
  }
  // A system stream more than a second behind the need: no wait.
  ReferenceAlignment align;
  TimelineRing empty(80000);
  EXPECT_TRUE(align.should_wait(16160, 160, empty, true, 16320 - 16000));
  EXPECT_FALSE(align.should_wait(16161, 160, empty, true, 16320 - 16000));
  // The reference already reaches the need.
  reference.push_at_position(100, tone(60));
  EXPECT_FALSE(align.should_wait(0, 160, reference, true, 160));
}

TEST(ReferenceAlignment, ProbeAcceptsClearOrConsistentEstimates) {
  ReferenceAlignment align;
  // Ratio 7 with no earlier estimate: not accepted, but remembered.
  EXPECT_FALSE(align.accept_probe(900, 7.0f).applied);
  // Ratio 6 within 320 of it: consistent, accepted (one entry: no move).
  EXPECT_FALSE(align.accept_probe(1000, 6.0f).applied);
  // Ratio 12: accepted; two entries, the median is the larger, read with
  // the render lead ahead of it.
  std::string log;
  auto outcome = align.accept_probe(1200, 12.0f, &log);
  EXPECT_TRUE(outcome.applied);
  EXPECT_EQ(outcome.offset, 1200);
  EXPECT_EQ(align.total_offset(), 1200 + kRenderLeadSamples);
  EXPECT_EQ(log, "live AEC: acoustic offset 0 → 1520 samples");
  // Ratio 6 far from the previous one: refused.
  EXPECT_FALSE(align.accept_probe(5000, 6.0f).applied);
  EXPECT_EQ(align.total_offset(), 1520);
  // The median (1100) within 160 of the total: accepted but no move.
  EXPECT_FALSE(align.accept_probe(1100, 11.0f).applied);
  EXPECT_EQ(align.total_offset(), 1520);
}

TEST(ReferenceAlignment, ProbeFindsTheEchoDelay) {
  ReferenceAlignment align;
  // Far-end noise; the microphone hears it 640 samples (40 ms) later.
  std::vector<std::int16_t> far(48000);
  std::uint32_t seed = 7;
  for (auto& s : far) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768) / 4;
  }
  std::optional<ProbeOutcome> seen;
  for (std::uint64_t p = 0; p + 160 <= far.size(); p += 160) {
    align.system_history().push_at_position(p, std::span(far).subspan(p, 160));
    std::vector<std::int16_t> mic(160, 0);
    for (std::size_t i = 0; i < 160; ++i)
      if (p + i >= 640) mic[i] = static_cast<std::int16_t>(far[p + i - 640] / 2);
    align.add_mic_frame(mic);
    if (auto outcome = align.probe(p, true)) seen = outcome;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->offset, -640);
  EXPECT_GE(seen->ratio, 10.0f);
}

TEST(TimelineRing, PlacesFramesOnTheTimeline) {
  TimelineRing ring(10);
  ring.push_at_position(5, tone(3, 1));
  ring.push_at_position(10, tone(2, 2));  // gap of 2 zero-filled
  EXPECT_EQ(ring.position(), 5u);
  EXPECT_EQ(std::vector<std::int16_t>(ring.samples().begin(), ring.samples().end()),
            (std::vector<std::int16_t>{1, 1, 1, 0, 0, 2, 2}));
  ring.push_at_position(11, tone(3, 3));  // overlap skipped
  EXPECT_EQ(ring.end(), 14u);
  ring.push_at_position(14, tone(4, 4));  // beyond the capacity: front dropped
  EXPECT_EQ(ring.size(), 10u);
  EXPECT_EQ(ring.position(), 8u);
  ring.push_at_position(40, tone(1, 5));  // gap larger than capacity: restart
  EXPECT_EQ(ring.position(), 40u);
  std::array<std::int16_t, 4> out{};
  EXPECT_TRUE(ring.take(39, out));
  EXPECT_EQ(out, (std::array<std::int16_t, 4>{0, 5, 0, 0}));
  EXPECT_TRUE(ring.empty());
  EXPECT_FALSE(ring.take(0, out));
}

}  // namespace
}  // namespace tamsu::live
