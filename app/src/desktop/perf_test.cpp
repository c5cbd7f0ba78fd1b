/*
 * Checks the perf line and the telemetry log at two levels: exact text from fixed figures, and
 * real samplers whose output is caught by a log capture. The fixed cases need no clock or machine
 * state. The live ones read the running system and wait on real threads, so they assert bounds and
 * relations rather than exact values.
 */
#include "tamsu/app/desktop/perf.hpp"

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/desktop/telemetry_log.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/providers-local/speech.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::app {
namespace {

using tamsu::testing::wait_until;

using namespace std::chrono_literals;

// The top process has the same CPU figure as self, 35.2, which shows the two roundings side by
// side: one decimal for self, none in the top list.
PerfSample fixed_sample() {
  PerfSample s;
  s.mem_used = 5120;
  s.mem_total = 15872;
  s.mem_avail = 10752;
  s.swap_used = 0;
  s.swap_total = 2047;
  s.load = 1.25;
  s.self_mb = 812;
  s.self_cpu = 35.2;
  s.top = {{"p1f3a9c07", 812, 35.2}};
  return s;
}

TEST(PerfLine, FormatsTheFigures) {
  PerfSample s = fixed_sample();
  EXPECT_EQ(format_perf_line(s),
            "mem=5120/15872MB avail=10752MB swap=0/2047MB load=1.25 self=812MB/35.2% "
            "top=[p1f3a9c07 812MB/35%]");
  s.whisper = PerfWhisper{.decode = 120,
                          .wait = 3,
                          .win = 8000,
                          .backlog = 400,
                          .max_backlog = 900,
                          .hop = 1000,
                          .n = 12,
                          .rho = 0.45,
                          .floor = true};
  EXPECT_TRUE(format_perf_line(s).ends_with(
      " whisper=[decode:120ms wait:3ms win:8000ms backlog:400ms(max 900) n:12 hop:1000ms "
      "rho:0.45 FLOOR]"));
  // Without top processes the whisper part follows self directly, with a single space and no empty
  // brackets.
  s.top.clear();
  s.whisper->floor = false;
  EXPECT_EQ(format_perf_line(s),
            "mem=5120/15872MB avail=10752MB swap=0/2047MB load=1.25 self=812MB/35.2% "
            "whisper=[decode:120ms wait:3ms win:8000ms backlog:400ms(max 900) n:12 hop:1000ms "
            "rho:0.45]");
}

// Fresh counters have no decode and give nothing, whatever the other counters hold.
TEST(PerfLine, WhisperFiguresOnlyAfterADecode) {
  providers_local::LiveAsrCounters counters;
  EXPECT_FALSE(read_perf_whisper(counters));
  counters.decode_count = 3;
  counters.load_pct = 45;
  counters.behind = 1;
  auto whisper = read_perf_whisper(counters);
  ASSERT_TRUE(whisper);
  EXPECT_EQ(whisper->n, 3u);
  EXPECT_DOUBLE_EQ(whisper->rho, 0.45);
  EXPECT_TRUE(whisper->floor);
}

// The same key and name must agree, and a change in either must show in the tag.
TEST(PerfTags, KeyedHashOfTheName) {
  const std::regex shape("p[0-9a-f]{8}");
  PerfTagKey a = random_perf_tag_key();
  PerfTagKey b = random_perf_tag_key();
  ASSERT_NE(a, b);
  EXPECT_TRUE(std::regex_match(perf_process_tag(a, "firefox"), shape));
  EXPECT_EQ(perf_process_tag(a, "firefox"), perf_process_tag(a, "firefox"));
  EXPECT_NE(perf_process_tag(a, "firefox"), perf_process_tag(a, "firefox-bin"));
  EXPECT_NE(perf_process_tag(a, "firefox"), perf_process_tag(b, "firefox"));
}

// CPU figures are not checked, as they depend on what the machine is doing. Memory is checked for
// order because the list is sorted by it.
TEST(PerfProbe, ReadsThisMachine) {
  PerfProbe probe(random_perf_tag_key());
  PerfSample s = probe.sample();
  EXPECT_GT(s.mem_total, 0u);
  EXPECT_LE(s.mem_used, s.mem_total);
  EXPECT_GT(s.self_mb, 0u);
  EXPECT_FALSE(s.top.empty());
  EXPECT_LE(s.top.size(), 5u);
  for (std::size_t i = 1; i < s.top.size(); ++i) EXPECT_GE(s.top[i - 1].rss_mb, s.top[i].rss_mb);
}

// Counts by target, so lines from other parts of the program do not disturb the result.
int perf_lines(const log::Capture& capture) {
  int n = 0;
  for (const auto& r : capture.records()) n += r.target == "perf" ? 1 : 0;
  return n;
}

TEST(PerfSampler, LogsOnlyWhileARecordingIsActive) {
  log::Capture capture;
  std::atomic<bool> active{false};
  // An interval of 0 is raised to 250 ms, which keeps the test short. The flag is declared before
  // the sampler, so it outlives the thread that reads it.
  auto sampler = spawn_perf_sampler(0s, [&] { return active.load(); });
  ASSERT_TRUE(sampler);
  // The passes fall at about 200, 450 and 700 ms.
  std::this_thread::sleep_for(700ms);  // several passes with nothing to log
  EXPECT_EQ(perf_lines(capture), 0);

  // A paused recording is still active: the lines keep coming.
  active = true;
  ASSERT_TRUE(wait_until([&] { return perf_lines(capture) >= 2; }, 5s));
  EXPECT_NE(capture.records().back().message.find("mem="), std::string::npos);

  sampler->stop();
  EXPECT_FALSE(sampler->running());
}

// The predicate is false, so no sample can be running when the stop is asked for, and the time
// measured is that of the wake-up and the join.
TEST(PerfSampler, AStopIsSeenWithinAQuarterSecondOfALongInterval) {
  auto sampler = spawn_perf_sampler(10s, [] { return false; });
  ASSERT_TRUE(sampler);
  // The thread first waits 200 ms; at 300 ms it is in the 10 s wait.
  std::this_thread::sleep_for(300ms);  // past the first reading, into the interval
  const auto asked = std::chrono::steady_clock::now();
  sampler->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms);
}

TEST(TelemetryLog, FormatsTheFigures) {
  struct Case {
    recording::ProcSample sample;
    const char* text;
  };
  // Covers an unknown thread count shown as "?", rounding to whole megabytes (411.5 and 412.4 both
  // give 412), and a negative size shown as 0.
  const Case cases[] = {
      {{0.0f, 411.5f, std::nullopt, {}}, "cpu=0.0% rss=412 MB threads=?"},
      {{3.5f, 412.4f, 57u, {}}, "cpu=3.5% rss=412 MB threads=57"},
      {{120.0f, -3.0f, 1u, {}}, "cpu=120.0% rss=0 MB threads=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_telemetry_figures(c.sample), c.text);
}

TEST(TelemetryLog, AnnouncesItselfAndSamples) {
  log::Capture capture;
  // A period of 50 ms brings a sample quickly, but the announcement counts whole seconds and so
  // says 0s.
  auto telemetry = start_telemetry_log(50ms);
  ASSERT_TRUE(telemetry);
  ASSERT_TRUE(wait_until([&] { return capture.count_containing("telemetry: cpu=") >= 1; }, 5s));
  telemetry->stop();
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().message, "telemetry: starting sampler every 0s");
  EXPECT_EQ(records.front().level, log::Level::Info);
}

// Only the announcement is awaited, since a sample could take a full 15 s to come.
TEST(TelemetryLog, StatesTheDefaultPeriodInWholeSeconds) {
  log::Capture capture;
  auto telemetry = start_telemetry_log();
  ASSERT_TRUE(telemetry);
  ASSERT_TRUE(
      wait_until([&] { return capture.count("telemetry: starting sampler every 15s") == 1; }, 5s));
}

}  // namespace
}  // namespace tamsu::app
