// The stop's grace period as it is: ten seconds of a recognizer that never
// ends.
#include <gtest/gtest.h>

#include "tamsu/live/testing/pipeline_inputs.hpp"
#include "tamsu/live/testing/scripted_client.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::live {
namespace {

// The config's stop_grace is left as it comes, where the fast test shortens it to 300 ms, so this
// stop() runs out the full wait before it cancels the track task held by the client.
TEST(LivePipelineStop, GivesUpOnStuckTrackTasksAfterTenSeconds) {
  tamsu::testing::TempDir dir{"live-stop"};
  testing::PipelineInputs in(dir.path());
  in.config.engines = recording::LiveEngines{{"scripted", "a"}, {}, nullptr};
  auto never = std::make_shared<testing::ScriptedClient>();
  never->never_ends = true;
  log::Capture logs;
  auto pipeline = start_live_pipeline(std::move(in.config),
                                      [never](runtime::Runtime&, const recording::LiveEngines&) {
                                        return std::optional<LiveClients>(LiveClients{never, {}});
                                      });
  ASSERT_TRUE(pipeline);
  in.send_frames(3, 1000);
  in.close_capture();
  const auto started = std::chrono::steady_clock::now();
  (*pipeline)->stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound proves that stop() really waits for the tasks instead of cancelling at once.
  // The upper one allows half a second for the cancelling and for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::milliseconds(10500));
  EXPECT_EQ(logs.count("live pipeline: track tasks still running after 10s; cancelling"), 1);
}

}  // namespace
}  // namespace tamsu::live
