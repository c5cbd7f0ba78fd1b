#include "tamsu/runtime/free_processors.hpp"

#include <sched.h>

#include <cmath>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::runtime {
namespace {

using namespace std::chrono_literals;

TEST(FreeProcessorThreads, BudgetAffinityAndLoadEachCapTheCount) {
  struct Case {
    std::uint32_t budget;
    std::size_t allowed;
    std::size_t processors;
    std::optional<double> busy;
    std::uint32_t threads;
  };
  const Case cases[] = {
      {8, 8, 8, 0.0, 8},           // quiet machine: the whole budget
      {8, 8, 8, 4.0, 4},           // half the machine busy
      {4, 8, 8, 4.0, 4},           // the finalize budget fits the free half
      {4, 8, 8, 6.0, 2},           //
      {8, 8, 8, 3.6, 4},           // rounded to the nearest processor
      {8, 8, 8, 3.4, 5},           //
      {8, 8, 8, 8.0, 1},           // everything busy: never below one
      {8, 8, 8, 11.5, 1},          // more demand than processors
      {8, 2, 8, 0.0, 2},           // affinity of two
      {8, 2, 8, 7.0, 1},           //
      {3, 8, 8, std::nullopt, 3},  // load unknown: budget and mask alone
      {8, 0, 8, std::nullopt, 8},  // mask unknown
      {0, 8, 8, 0.0, 1},           // a zero budget still decodes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_for_free_processors(c.budget, c.allowed, c.processors, c.busy), c.threads)
        << "budget " << c.budget << " allowed " << c.allowed << " busy " << c.busy.value_or(-1);
  }
}

TEST(FreeProcessorThreads, ProcStatSummaryAndProcessorCount) {
  const std::string text =
      "cpu  100 5 50 800 20 3 2 10 7 0\n"
      "cpu0 50 2 25 400 10 1 1 5 3 0\n"
      "cpu1 50 3 25 400 10 2 1 5 4 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n";
  const auto times = parse_proc_stat(text);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->processors, 2U);
  EXPECT_EQ(times->total, 990U);  // the first eight fields; guest is inside user
  EXPECT_EQ(times->busy, 170U);   // all but idle and iowait
  EXPECT_EQ(times->own, 0U);

  // Held to processor 1: processor 0's load is none of its business.
  const std::size_t second[] = {1};
  const auto held = parse_proc_stat(text, second);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->processors, 1U);
  EXPECT_EQ(held->total, 496U);
  EXPECT_EQ(held->busy, 86U);
  const std::size_t both[] = {1, 0};
  EXPECT_EQ(parse_proc_stat(text, both)->processors, 2U);
  const std::size_t absent[] = {7};
  EXPECT_FALSE(parse_proc_stat(text, absent));

  for (const char* broken : {"", "cpu  1 2 x 4 5\ncpu0 1 2 3 4 5\n", "cpu  1 2 3\ncpu0 1 2 3 4 5\n",
                             "cpu  1 2 3 4 5 6 7 8\n", "cpu0 1 2 3 4 5\n"}) {
    EXPECT_FALSE(parse_proc_stat(broken)) << broken;
  }
}

TEST(FreeProcessorThreads, OwnTimeIsNotCountedAsLoad) {
  // Four processors for 100 ticks each: 400 ticks, 260 busy, 60 of them ours.
  const ProcessorTimes before{1000, 4000, 500, 4};
  const ProcessorTimes after{1260, 4400, 560, 4};
  const auto busy = busy_elsewhere(before, after);
  ASSERT_TRUE(busy);
  EXPECT_DOUBLE_EQ(*busy, 2.0);
  // Our own time beyond what the machine counted (ticks land apart).
  EXPECT_DOUBLE_EQ(*busy_elsewhere(before, {1010, 4400, 600, 4}), 0.0);
  EXPECT_FALSE(busy_elsewhere(before, before));
  EXPECT_FALSE(busy_elsewhere(after, before));
}

// Readings handed out in order; the last repeats.
struct ScriptedReadings {
  std::deque<std::optional<ProcessorTimes>> left;
  int reads = 0;
  std::optional<ProcessorTimes> operator()() {
    ++reads;
    auto next = left.front();
    if (left.size() > 1) left.pop_front();
    return next;
  }
};

// Eight processors, `busy` of them kept busy by others over `ticks`.
ProcessorTimes after_load(const ProcessorTimes& from, std::uint64_t ticks, double busy,
                          std::uint64_t own = 0) {
  return {
      from.busy + static_cast<std::uint64_t>(std::llround(busy * static_cast<double>(ticks))) + own,
      from.total + 8 * ticks, from.own + own, 8};
}

TEST(FreeProcessorThreads, FirstAskWaitsOneWindowLaterAsksMeasureSinceTheLast) {
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  const ProcessorTimes start{0, 0, 0, 8};
  const ProcessorTimes half = after_load(start, 20, 4.0);
  const ProcessorTimes later = after_load(half, 300, 6.0, 600);  // plus our own decode
  auto readings = std::make_shared<ScriptedReadings>();
  readings->left = {start, half, later};
  FreeProcessors free([readings] { return (*readings)(); }, [] { return std::size_t{8}; }, clock,
                      sleeper);

  EXPECT_EQ(free.claim(8).threads(), 4U);
  ASSERT_EQ(sleeper.requested().size(), 1U);
  EXPECT_EQ(sleeper.requested()[0], FreeProcessors::kLoadWindow);

  // Within the window the last answer stands, without reading.
  EXPECT_EQ(free.claim(8).threads(), 4U);
  EXPECT_EQ(readings->reads, 2);

  clock.advance(3s);
  EXPECT_EQ(free.claim(8).threads(), 2U);
  EXPECT_EQ(free.claim(1).threads(), 1U);
  EXPECT_EQ(sleeper.requested().size(), 1U);

  // After a long pause the old reading says nothing about now.
  clock.advance(FreeProcessors::kLoadHorizon + 1s);
  readings->left = {later, after_load(later, 20, 0.0)};
  EXPECT_EQ(free.claim(8).threads(), 8U);
  EXPECT_EQ(sleeper.requested().size(), 2U);
}

TEST(FreeProcessorThreads, PrimedReadingServesTheFirstAskAndUnreadableProcMeansNoLoad) {
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  const ProcessorTimes start{0, 0, 0, 8};
  auto readings = std::make_shared<ScriptedReadings>();
  readings->left = {start, after_load(start, 100, 7.0)};
  FreeProcessors free([readings] { return (*readings)(); }, [] { return std::size_t{8}; }, clock,
                      sleeper);
  free.prime();
  clock.advance(120ms);
  // The time since the reading (a model's load) is the window: no wait.
  EXPECT_EQ(free.claim(4).threads(), 1U);
  EXPECT_TRUE(sleeper.requested().empty());
  EXPECT_EQ(readings->reads, 2);

  // A reading too fresh to measure anything is waited for until it is
  // the shortest window old.
  readings->left = {start, after_load(start, 5, 7.0)};
  FreeProcessors fresh([readings] { return (*readings)(); }, [] { return std::size_t{8}; }, clock,
                       sleeper);
  fresh.prime();
  clock.advance(20ms);
  EXPECT_EQ(fresh.claim(4).threads(), 1U);
  ASSERT_EQ(sleeper.requested().size(), 1U);
  EXPECT_EQ(sleeper.requested()[0], FreeProcessors::kShortestWindow - 20ms);

  FreeProcessors blind([] { return std::optional<ProcessorTimes>(); },
                       [] { return std::size_t{2}; }, clock, sleeper);
  EXPECT_EQ(blind.claim(4).threads(), 2U);
}

TEST(FreeProcessorThreads, RealProcReadingIsSane) {
  const auto first = read_processor_times();
  ASSERT_TRUE(first);
  EXPECT_GE(first->processors, 1U);
  EXPECT_LE(first->busy, first->total);
  const auto threads = free_processors().claim(64).threads();
  EXPECT_GE(threads, 1U);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(threads, static_cast<std::uint32_t>(CPU_COUNT(&set)));
}

TEST(FreeProcessorThreads, HeldClaimsShareTheFreeProcessors) {
  common::FakeClock clock;
  common::FakeSleeper sleeper(clock);
  const ProcessorTimes start{0, 0, 0, 8};
  auto readings = std::make_shared<ScriptedReadings>();
  readings->left = {start, after_load(start, 100, 0.0)};
  FreeProcessors free([readings] { return (*readings)(); }, [] { return std::size_t{8}; }, clock,
                      sleeper);
  {
    // Two tracks decoding at once on a quiet machine each get their budget.
    const ThreadClaim mic = free.claim(4);
    const ThreadClaim system = free.claim(4);
    EXPECT_EQ(mic.threads(), 4U);
    EXPECT_EQ(system.threads(), 4U);
    // A third job finds every processor held.
    EXPECT_EQ(free.claim(4).threads(), 1U);
  }
  // Given back when dropped, a moved claim only once.
  ThreadClaim first = free.claim(6);
  EXPECT_EQ(first.threads(), 6U);
  {
    const ThreadClaim moved = std::move(first);
    EXPECT_EQ(free.claim(8).threads(), 2U);
  }
  EXPECT_EQ(free.claim(8).threads(), 8U);

  // With half the machine busy elsewhere, the second track gets what is left.
  clock.advance(20s);
  const ProcessorTimes later = after_load(start, 100, 0.0);
  readings->left = {later, after_load(later, 100, 4.0)};
  const ThreadClaim mic = free.claim(4);
  EXPECT_EQ(mic.threads(), 4U);
  EXPECT_EQ(free.claim(4).threads(), 1U);
}

}  // namespace
}  // namespace tamsu::runtime
