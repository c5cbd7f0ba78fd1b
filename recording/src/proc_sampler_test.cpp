#include "tamsu/recording/proc_sampler.hpp"

#include <time.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/json/json.hpp"
#include "tamsu/runtime/thread_pool.hpp"
#include "tamsu/testing/dir_read_fault.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "test_folder.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using Groups = std::vector<std::pair<std::string, float>>;

TEST(TaskStat, NameRunsToTheLastParenthesisAndTimesAreFields14And15) {
  const std::string line =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194368 830 0 3 0 250 50 0 0 20 0 12 0 5 1 2";
  auto stat = parse_task_stat(line, 4242, 10'000'000);
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, (TaskStat{"a) b (c)", 4242, 3'000'000'000}));

  for (std::string_view bad : {"4242 (short) S 1 2 3", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 ab 50",
                               "4242 no parenthesis S 1 2 3 4 5 6 7 8 9 10 250 50"}) {
    EXPECT_FALSE(parse_task_stat(bad, 1, 10'000'000)) << bad;
  }
}

TEST(ThreadGroups, SameNamesAddUpNewThreadsCountWholeAndOnlyTheBusiestEightAreKept) {
  // One second of time; ten busy groups, one idle, one new thread.
  std::map<std::uint64_t, std::uint64_t> last = {{1, 100'000'000}, {2, 0}, {3, 50'000'000}};
  std::vector<TaskStat> tasks = {
      {"tamsu-live", 1, 300'000'000},  // +200 ms
      {"tamsu-live", 2, 100'000'000},  // +100 ms, same name
      {"idle", 3, 50'000'000},         // +0
      {"tamsu-new", 4, 120'000'000},   // not seen before: all of it
  };
  for (std::uint64_t i = 0; i < 8; ++i) {
    tasks.push_back({"g" + std::to_string(i), 10 + i, 10'000'000 * (i + 1)});  // 1 % .. 8 %
  }
  const Groups groups = group_thread_cpu(tasks, last, 1'000'000'000);
  EXPECT_EQ(groups, (Groups{{"tamsu-live", 30.0f},
                            {"tamsu-new", 12.0f},
                            {"g7", 8.0f},
                            {"g6", 7.0f},
                            {"g5", 6.0f},
                            {"g4", 5.0f},
                            {"g3", 4.0f},
                            {"g2", 3.0f}}));
  EXPECT_EQ(last.size(), tasks.size());
  EXPECT_EQ(last.at(4), 120'000'000u);

  // An id the kernel gave to a new thread after the old one ended: its time
  // starts again below the old reading, and all of it is the new thread's.
  std::map<std::uint64_t, std::uint64_t> reused = {{7, 900'000'000}};
  EXPECT_EQ(group_thread_cpu({{"tamsu-after", 7, 200'000'000}}, reused, 1'000'000'000),
            (Groups{{"tamsu-after", 20.0f}}));
  EXPECT_EQ(reused.at(7), 200'000'000u);

  // Equal shares are ordered by name.
  std::map<std::uint64_t, std::uint64_t> none;
  EXPECT_EQ(group_thread_cpu({{"b", 1, 5'000'000}, {"a", 2, 5'000'000}}, none, 100'000'000),
            (Groups{{"a", 5.0f}, {"b", 5.0f}}));
}

std::uint64_t thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_nsec);
}

// Names the kernel reports as they were set: a ")" inside, a line feed.
TEST(ProcSampler, RealProcessSampleSeesBusyThreadsWithAwkwardNames) {
  const std::vector<std::string> names = {"tamsu) busy x", "line\nfeed)"};
  ProcSampler sampler = new_proc_sampler();
  std::atomic<int> spun{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (const std::string& name : names) {
    busy.emplace_back([&, name] {
      runtime::set_current_thread_name(name);
      // Enough CPU for several clock ticks, however loaded the machine is.
      const std::uint64_t begin = thread_cpu_ns();
      volatile std::uint64_t sink = 0;
      while (thread_cpu_ns() - begin < 60'000'000) sink = sink + 1;
      ++spun;
      while (!done) std::this_thread::sleep_for(1ms);
    });
  }
  while (spun < static_cast<int>(names.size())) std::this_thread::sleep_for(1ms);
  const ProcSample sample = take_proc_sample(sampler);
  done = true;
  for (std::thread& thread : busy) thread.join();

  EXPECT_GT(sample.cpu_pct, 0.0f);
  EXPECT_GT(sample.rss_mb, 0.0f);
  ASSERT_TRUE(sample.threads);
  EXPECT_GE(*sample.threads, 3u);
  for (const std::string& name : names) {
    bool found = false;
    for (const auto& [group, percent] : sample.thread_cpu) {
      if (group == name) found = percent > 0.0f;
    }
    EXPECT_TRUE(found) << name;
  }
}

// CPU times come in clock ticks (10 ms): over a shorter interval one tick
// would read as several processors' worth, so the figures are unknown there.
// Threads that end while the sample reads them: a thread's stat file read
// after its thread ended fails with ESRCH, which is a thread gone, never a
// throw out of the sampling thread.
TEST(ProcSampler, ThreadsEndingWhileTheyAreReadAreLeftOut) {
  ProcSampler sampler = new_proc_sampler();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) std::thread([] {}).join();
  });
  for (int i = 0; i < 300; ++i) {
    EXPECT_NO_THROW((void)take_proc_sample(sampler));
  }
  done = true;
  churn.join();
}

TEST(ProcSampler, IntervalShorterThanAClockTickHasNoCpuFigures) {
  common::FakeClock clock;
  ProcSampler sampler = new_proc_sampler(clock);
  const std::uint64_t begin = thread_cpu_ns();
  volatile std::uint64_t sink = 0;
  while (thread_cpu_ns() - begin < 30'000'000) sink = sink + 1;

  for (auto step : {0ms, 2ms}) {
    clock.advance(step);
    const ProcSample sample = take_proc_sample(sampler);
    EXPECT_TRUE(std::isnan(sample.cpu_pct)) << step.count() << " ms: " << sample.cpu_pct;
    EXPECT_TRUE(sample.thread_cpu.empty()) << step.count() << " ms";
    EXPECT_TRUE(sample.threads) << step.count() << " ms";
  }
  // A whole second later the figures are back, measured from the last one.
  clock.advance(1s);
  const ProcSample later = take_proc_sample(sampler);
  EXPECT_TRUE(std::isfinite(later.cpu_pct));
  EXPECT_LT(later.cpu_pct, 100.0f);
}

// The figures are then unknown, and the sampling thread goes on.
TEST(ProcSampler, ThreadListingThatFailsPartWayGivesNoThreadFigures) {
  ProcSampler sampler = new_proc_sampler();
  std::thread idle_a([] { std::this_thread::sleep_for(50ms); });
  std::thread idle_b([] { std::this_thread::sleep_for(50ms); });
  std::optional<ProcSample> sample;
  {
    tamsu::testing::DirReadFault fault("/proc/self/task", 1);
    EXPECT_NO_THROW(sample = take_proc_sample(sampler));
    EXPECT_TRUE(fault.fired());
  }
  idle_a.join();
  idle_b.join();
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->threads);
  EXPECT_TRUE(sample->thread_cpu.empty());
}

TEST(ProcSampler, SamplerThreadWritesProcRecordsAndALastOneAtStop) {
  testing::TestFolder folder;
  const auto path = folder.root() / "telemetry.jsonl";
  {
    auto writer = spawn_jsonl_writer(path, "tamsu-telemetry");
    ASSERT_TRUE(writer);
    ProcSamplerHandle sampler = spawn_proc_sampler(*writer, std::chrono::hours(1));
    EXPECT_TRUE(sampler.running());
    sampler.stop();
    EXPECT_FALSE(sampler.running());
  }
  const std::string text = testing::read_file(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  auto record = json::parse_json(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->find("kind")->as_string(), "proc");
  EXPECT_GE(*record->find("threads")->as_u64(), 2u);
}

TEST(ProcSampler, SamplesEveryPeriod) {
  testing::TestFolder folder;
  const auto path = folder.root() / "telemetry.jsonl";
  {
    auto writer = spawn_jsonl_writer(path, "tamsu-telemetry");
    ASSERT_TRUE(writer);
    ProcSamplerHandle sampler = spawn_proc_sampler(*writer, 10ms);
    // Three samples come within a few periods; a busy machine may take
    // longer, so the wait is for the lines, bounded.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::read_file(path);
      if (std::count(text.begin(), text.end(), '\n') >= 3) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  const std::string text = testing::read_file(path);
  EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
}  // namespace tamsu::recording
