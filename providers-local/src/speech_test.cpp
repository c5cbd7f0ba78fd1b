#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tamsu/providers-local/speech.hpp>

namespace tamsu::providers_local {
namespace {

TEST(EngineIdentity, ProvidersAndModelNames) {
  EXPECT_EQ(kWhisperBatchProvider, "whisper_local");
  EXPECT_EQ(kWhisperStreamingProvider, "whisper-local");
  EXPECT_EQ(kTransducerProvider, "nemotron");
  EXPECT_EQ(kSpeechAnalyzerProvider, "speechanalyzer");

  struct Case {
    const char* path;
    const char* model;
  };
  const Case cases[] = {
      {"/models/ggml-base.en.bin", "ggml-base.en"},
      {"ggml-tiny.bin", "ggml-tiny"},
      {"/models/noext", "noext"},
      {"/models/.hidden", ".hidden"},
      {"/models/", "whisper"},
      {"", "whisper"},
      {"/models/..", "whisper"},
  };
  for (const Case& c : cases) EXPECT_EQ(whisper_model_name(c.path), c.model) << c.path;
}

TEST(EngineError, DisplaysAsARecordingFailure) {
  const EngineError error{EngineError::Kind::Recording, "whisper inference failed: x"};
  EXPECT_EQ(error.display(), "recording: whisper inference failed: x");
}

TEST(StreamEvent, VariantsInTheirOrder) {
  const StreamEvent interim = InterimEvent{};
  const StreamEvent stat = StatEvent{DecodeStat{{12, 30}, 4000, 1000, 250}};
  EXPECT_EQ(interim.index(), 0U);
  EXPECT_EQ(std::variant_size_v<StreamEvent>, 6U);
  EXPECT_EQ(StreamEvent{LostSpeechEvent{}}.index(), 5U);
  EXPECT_EQ(std::get<StatEvent>(stat).stat.cost_ms, (std::vector<std::uint32_t>{12, 30}));
}

TEST(SpeechAnalyzerClient, EndsAtFirstResumeReleasingBothEnds) {
  auto client = std::make_shared<SpeechAnalyzerClient>();
  EXPECT_EQ(client->provider(), "speechanalyzer");
  EXPECT_EQ(client->model(), "Apple SpeechAnalyzer");
  EXPECT_TRUE(client->os_managed());

  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4);
  ASSERT_TRUE(audio_tx.try_send(AudioFrame(320, 1)));

  auto task = client->run(std::move(audio_rx), std::move(events_tx));
  // Not started yet: the run still holds both ends.
  EXPECT_EQ(events_rx.try_recv().error().kind, runtime::ErrorKind::empty);
  EXPECT_TRUE(audio_tx.try_send(AudioFrame(320, 2)));

  boost::asio::io_context io;
  std::optional<StreamResult> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, StreamResult r) {
    ASSERT_FALSE(e);
    result = std::move(r);
  });
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "SpeechAnalyzer is macOS-only");
  EXPECT_EQ(events_rx.try_recv().error().kind, runtime::ErrorKind::closed);  // no event sent
  EXPECT_FALSE(audio_tx.try_send(AudioFrame(320, 3)));                       // receiver gone
}

TEST(SpeechAnalyzerClient, DroppedBeforeStartReleasesBothEnds) {
  SpeechAnalyzerClient client;
  auto [audio_tx, audio_rx] = runtime::unbounded_channel<AudioFrame>();
  auto [events_tx, events_rx] = runtime::bounded_channel<StreamEvent>(4);
  { auto task = client.run(std::move(audio_rx), std::move(events_tx)); }
  EXPECT_EQ(events_rx.try_recv().error().kind, runtime::ErrorKind::closed);
  EXPECT_FALSE(audio_tx.try_send(AudioFrame(1, 0)));
}

// The switch is read once per process; this binary's cases run in one
// process, so the first query decides for all of them.
// In a process of its own (the answer is read once per process): eight
// threads asking first all see the empty value as on, and a later change is
// ignored.
TEST(LiveTraceDeathTest, EmptyValueTurnsItOnAndLaterChangesAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto first_queries = [] {
    setenv("TAMSU_LIVE_TRACE", "", 1);
    std::vector<std::thread> threads;
    std::vector<int> seen(8, -1);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = live_trace_enabled() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    unsetenv("TAMSU_LIVE_TRACE");
    const bool all_on = std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; });
    std::exit(all_on && live_trace_enabled() ? 3 : 4);
  };
  EXPECT_EXIT(first_queries(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tamsu::providers_local

namespace tamsu::providers_local {
namespace {

// Finalization decodes with half the processors the process may run on
// (its affinity mask, not the machine's count), at most 8.
TEST(WhisperThreads, FollowTheFinalizeBudget) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 64; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  struct Case {
    std::size_t allowed;
    std::int32_t threads;
  };
  for (const Case c : {Case{1, 1}, Case{3, 1}, Case{8, 4}, Case{12, 6}, Case{20, 8}}) {
    if (c.allowed > cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < c.allowed; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(finalize_whisper_threads(), c.threads) << c.allowed;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Each query runs in a fresh process, so each sees its own first query.
TEST(LiveTraceDeathTest, FirstQueryReadsTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto query = [](const char* value) {
    if (value == nullptr) {
      unsetenv("TAMSU_LIVE_TRACE");
    } else {
      setenv("TAMSU_LIVE_TRACE", value, 1);
    }
    std::exit(live_trace_enabled() ? 1 : 0);
  };
  EXPECT_EXIT(query("1"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(query(""), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(query(nullptr), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(query("\xff\xfe"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tamsu::providers_local
