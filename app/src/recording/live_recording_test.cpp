// A recording with live transcription through the real recorder on the
// fake capture loop, a scripted recognizer and the in-memory shell.
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/live/live_pipeline.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/in_memory_shell.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;

class LiveRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_.install(shell_);
    recording_.services->spawn_task = [this](std::function<void()> task) {
      tasks_.emplace_back(std::move(task));
    };
    recording_.adjust = [this](recording::RecorderConfig& config) {
      config.live_engines = recording::LiveEngines{{"scripted", "scripted"}, {}, nullptr};
      config.start_live_pipeline =
          live::live_pipeline_starter([this](runtime::Runtime&, const recording::LiveEngines&) {
            return std::optional<live::LiveClients>(live::LiveClients{client_, {}});
          });
    };
    client_->after_frames = 40;  // the level history has heard the speech by then
    // Three words: the same line on both tracks is never taken for an echo.
    client_->events = {
        providers_local::FinalEvent{live::testing::segment("Hello there everyone", 100, 600)}};
  }
  void TearDown() override { join_tasks(); }

  void join_tasks() {
    for (std::thread& task : tasks_) task.join();
    tasks_.clear();
  }

  // One recording: started, fed a second of tone, stopped, and its tasks
  // ended; the session folder.
  fs::path record(const std::string& id) {
    StartRequest request;
    request.mic_source_id = 41;
    request.session_id = id;
    // Each recording has a capture loop of its own.
    recording_.capture = std::make_shared<recording::testing::FakeCaptureState>();
    auto started = begin_recording(shell_, request);
    EXPECT_TRUE(started) << (started ? "" : fmt_app_error(started.error()));
    if (!started) return {};
    EXPECT_EQ(providers_local::live_asr_counters().backlog_ms.load(), 0u);
    recording_.capture->write_frames(60);
    // The segments reach the interface while the recording runs.
    for (int i = 0; i < 300 && segments().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto stopped = stop_or_cancel(shell_, *recording_.handle, FinishMode::Stop);
    EXPECT_TRUE(stopped);
    join_tasks();
    return recording_.profile.root() / "sessions" / id;
  }

  std::vector<InMemoryShell::Event> segments() {
    std::vector<InMemoryShell::Event> found;
    for (auto& event : shell_.events())
      if (event.name == "transcript:segment") found.push_back(event);
    return found;
  }

  testing::FakeRecording recording_;
  InMemoryShell shell_;
  std::vector<std::thread> tasks_;
  std::shared_ptr<live::testing::ScriptedClient> client_ =
      std::make_shared<live::testing::ScriptedClient>();
};

TEST_F(LiveRecordingTest, FinalsReachTheWindowAndTheLiveTranscript) {
  const fs::path first = record("tamsu-200");
  const auto sent = segments();
  ASSERT_EQ(sent.size(), 2u);  // one per track
  for (const auto& event : sent) {
    EXPECT_NE(event.payload.find(R"("type":"final")"), std::string::npos) << event.payload;
    EXPECT_NE(event.payload.find(R"("session_id":"tamsu-200")"), std::string::npos)
        << event.payload;
  }
  auto lines = records::read_live_transcript_file(first / "live_transcript.jsonl");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  for (const auto& line : *lines) {
    EXPECT_TRUE(line.final);
    EXPECT_EQ(line.text, "Hello there everyone");
    EXPECT_EQ(line.engine, "scripted");
  }

  // Figures a recognizer left behind are gone when the next recording starts.
  providers_local::live_asr_counters().store_backlog(1234);
  (void)record("tamsu-201");
}

}  // namespace
}  // namespace tamsu::app
