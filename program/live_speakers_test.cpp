#include "live_speakers.hpp"

#include <gtest/gtest.h>

#include "tamsu/live_speakers/live_diarize.hpp"
#include "tamsu/testing/scoped_env.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::program {
namespace {

// Every path that ends a session's recording or its life takes the live
// worker out of the registry; a stop alone keeps it for the finalization.
TEST(LiveSpeakerPorts, EveryEndOfASessionTakesItsWorkerOut) {
  // No voice models: each worker ends at once without a result, and stays
  // registered until one of the ports takes it out.
  tamsu::testing::TempDir none("tamsu-live-ports-models");
  tamsu::testing::ScopedEnv models("TAMSU_VOICEPRINT_DIR", none.path().c_str());
  tamsu::testing::TempDir folder("tamsu-live-ports-session");
  app::RecordingServices recording;
  app::SessionDeletionPorts deletion;
  finalize::FinalizeServices finalizing;
  fill_live_worker_ports(recording);
  fill_live_deletion_ports(deletion);
  fill_live_finalize_ports(finalizing);
  const auto live_pass = live_pass_port();
  ASSERT_TRUE(recording.start_live_workers && recording.end_live_workers &&
              deletion.cancel_live_diarize && finalizing.cancel_live_diarize && live_pass);
  const auto registered = [] { return live_speakers::live_diarize_registry().running(); };

  struct Case {
    const char* name;
    std::function<void(const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"discarded", [&](const std::string& id) { recording.end_live_workers(id, true); }},
      {"deleted", [&](const std::string& id) { deletion.cancel_live_diarize(id); }},
      {"finalized without diarizing",
       [&](const std::string& id) { finalizing.cancel_live_diarize(id); }},
      {"stopped, then taken by the diarization",
       [&](const std::string& id) {
         recording.end_live_workers(id, false);
         EXPECT_EQ(registered(), 1U);
         EXPECT_FALSE(live_pass(id, folder.path()));  // it had nothing to give
       }},
      {"at exit", [&](const std::string&) { end_all_live_workers(std::chrono::seconds(3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording.start_live_workers("tamsu-1", folder.path(), false);
    EXPECT_EQ(registered(), 1U);
    c.end("tamsu-1");
    EXPECT_EQ(registered(), 0U);
  }
}

}  // namespace
}  // namespace tamsu::program
