#include <stdlib.h>

#include <thread>
#include <utility>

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
  EXPECT_EQ(std::variant_size_v<StreamEvent>, 5U);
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
TEST(LiveTrace, EmptyValueTurnsItOnAndLaterChangesAreIgnored) {
  setenv("TAMSU_LIVE_TRACE", "", 1);
  std::vector<std::thread> threads;
  std::vector<int> seen(8, -1);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = live_trace_enabled() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int v : seen) EXPECT_EQ(v, 1);
  unsetenv("TAMSU_LIVE_TRACE");
  EXPECT_TRUE(live_trace_enabled());
}

}  // namespace
}  // namespace tamsu::providers_local

namespace tamsu::providers_local {
namespace {

TEST(WhisperThreads, FollowTheFinalizeAndLiveBudgets) {
  struct Case {
    unsigned processors;
    std::int32_t finalize;
    std::int32_t live_automatic;
  };
  // 0 processors: the system cannot tell.
  for (const Case c : {Case{0, 1, 2}, Case{1, 1, 1}, Case{3, 1, 1}, Case{8, 4, 4}, Case{12, 6, 6},
                       Case{16, 8, 6}, Case{64, 8, 6}}) {
    EXPECT_EQ(finalize_whisper_threads(c.processors), c.finalize) << c.processors;
    EXPECT_EQ(live_whisper_threads(0, c.processors), c.live_automatic) << c.processors;
  }
  // A chosen count is held to the processors, or to 4 when they are unknown.
  EXPECT_EQ(live_whisper_threads(3, 8), 3);
  EXPECT_EQ(live_whisper_threads(12, 8), 8);
  EXPECT_EQ(live_whisper_threads(12, 0), 4);
  EXPECT_EQ(live_whisper_threads(4'000'000'000U, 16), 16);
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
