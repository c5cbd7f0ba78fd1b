/*
 * Runs the functions that turn audio notices, live events and watch ticks into shell events,
 * against an in-memory shell that keeps what was emitted, and compares names, JSON payloads and
 * log lines literally. The fixture registers the app state and a recording handle with no
 * recording in it, which the forwarders reach through the shell alone. Live events pass only while
 * the handle's active generation matches the number the forwarder was started with, so the tests
 * set that number by hand.
 */
#include <cmath>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "tamsu/app/events.hpp"
#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/bt_prefs.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using recording::AudioNotice;

// The temporary directory is declared first and so destroyed last, after the state and the shell
// that use its path.
class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = dir_.path();
    // The space is deliberate: the machine slug turns it into an underscore, which the downshift
    // test sees in the file name bt_codec_prefs.desk_one.json.
    options.host_name = "desk one";
    state_ = std::make_shared<profile::AppState>(std::move(options));
    shell_.states().manage(state_);
    shell_.states().manage(handle_);
  }
  // Copies the matching events in the order they were sent, so a test can index them against its
  // own table.
  std::vector<InMemoryShell::Event> events(std::string_view name) {
    std::vector<InMemoryShell::Event> found;
    for (auto& event : shell_.events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  tamsu::testing::TempDir dir_;
  std::shared_ptr<profile::AppState> state_;
  std::shared_ptr<recording::ActiveRecordingHandle> handle_ =
      std::make_shared<recording::ActiveRecordingHandle>();
  InMemoryShell shell_;
};

TEST_F(TasksTest, EveryNoticeButTheDownshiftReachesTheInterface) {
  using namespace recording;
  const std::vector<std::pair<AudioNotice, std::string>> table = {
      {{MicFailedOver{"USB Mic", 57}}, R"({"kind":"mic-failed-over","to":"USB Mic","id":57})"},
      {{MicMutedExternally{}}, R"({"kind":"mic-muted-externally"})"},
      {{MicVeryQuiet{}}, R"({"kind":"mic-very-quiet"})"},
      {{MicRetrying{}}, R"({"kind":"mic-retrying"})"},
      {{MicDeadAir{}}, R"({"kind":"mic-dead-air"})"},
      {{MicHeldByCall{}}, R"({"kind":"mic-held-by-call"})"},
      {{MicRecovered{}}, R"({"kind":"mic-recovered"})"},
      {{SystemAudioLost{}}, R"({"kind":"system-audio-lost"})"},
      {{SystemAudioRecovered{}}, R"({"kind":"system-audio-recovered"})"},
      {{ReconnectFailed{audio::CaptureTrack::System}},
       R"({"kind":"reconnect-failed","track":"System"})"},
  };
  EXPECT_EQ(audio_notice_json({CodecDownshifted{"00_1B"}}),
            R"({"kind":"codec-downshifted","mac_stem":"00_1B"})");
  // The downshift goes first, so the ten notices after it also prove that handling it does not end
  // the batch.
  std::vector<AudioNotice> notices{{CodecDownshifted{"00_1B_66_AB_CD_EF"}}};
  for (const auto& [notice, json] : table) notices.push_back(notice);
  log::Capture logs;
  forward_audio_notices(shell_, notices);

  auto warnings = events("audio-warning");
  ASSERT_EQ(warnings.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(warnings[i].payload, table[i].second);
  EXPECT_EQ(shell_.events().size(), table.size());  // the downshift sent nothing
  // The downshift's effect is a stored codec preference for this machine, read back here through
  // the same lookup that calibration's node check builds on.
  EXPECT_TRUE(recording::bt_prefers_cvsd(dir_.path(), state_->machine_slug(), "00_1B_66_AB_CD_EF"));
  EXPECT_TRUE(fs::exists(dir_.path() / "bt_codec_prefs.desk_one.json"));
  EXPECT_EQ(logs.count("bt prefs: 00_1B_66_AB_CD_EF pinned to CVSD on this machine"), 1);
}

TEST_F(TasksTest, ForwarderPayloadsAreGolden) {
  // JSON has no number for NaN or infinity, so such a peak must become null for the payload to
  // stay parseable.
  EXPECT_EQ(mic_level_payload(std::numeric_limits<float>::quiet_NaN()), R"({"peak":null})");
  EXPECT_EQ(mic_level_payload(std::numeric_limits<float>::infinity()), R"({"peak":null})");
  EXPECT_EQ(mic_level_payload(0.5f), R"({"peak":0.5})");

  LiveSegmentEvent segment;
  segment.kind = LiveSegmentEvent::Kind::Final;
  segment.track = records::Track::System;
  segment.start_ms = 100;
  segment.end_ms = 900;
  segment.text = "hello";
  // The body is built without a session; the id is appended as the last member when the event is
  // forwarded.
  EXPECT_EQ(
      segment_payload_for_session(live_segment_body(segment), "tamsu-5"),
      R"({"track":"system","kind":{"confidence":null,"end_ms":900,"start_ms":100,"text":"hello",)"
      R"("type":"final"},"session_id":"tamsu-5"})");
}

TEST_F(TasksTest, ForwarderDropsEventsOfAnEndedRecording) {
  handle_->active_generation.store(2);  // recording 2 started right after 1 stopped
  auto [tx, rx] = runtime::bounded_channel<recording::LiveEvent>(recording::kLiveEventCapacity);
  ASSERT_TRUE(tx.try_send({"transcript:segment", R"({"track":"mic","kind":{"type":"final"}})"}));
  ASSERT_TRUE(tx.try_send({"recording:mic-level", mic_level_payload(0.25f)}));
  { auto gone = std::move(tx); }
  log::Capture logs;
  // The sender is already destroyed, so the forwarder cannot block the test thread waiting for
  // more. It was started for generation 1 while 2 is active, so neither queued event may reach the
  // shell.
  run_live_event_forwarder(shell_, std::move(rx), 1, "tamsu-1");
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(logs.count("live event forwarder: exited"), 1);

  auto [tx2, rx2] = runtime::bounded_channel<recording::LiveEvent>(recording::kLiveEventCapacity);
  ASSERT_TRUE(tx2.try_send({"transcript:segment", R"({"track":"mic","kind":{"type":"final"}})"}));
  { auto gone = std::move(tx2); }
  run_live_event_forwarder(shell_, std::move(rx2), 2, "tamsu-2");
  ASSERT_EQ(events("transcript:segment").size(), 1u);
  // Mic silence is both logged, with the elapsed time taken from the payload, and passed on
  // unchanged; unlike a segment it gets no session id.
  forward_live_event(shell_, *handle_, 2, "tamsu-2",
                     {"recording:mic-silent", R"({"elapsed_ms":30000})"});
  EXPECT_EQ(logs.count("live event forwarder: mic silent after 30000ms"), 1);
  EXPECT_EQ(events("recording:mic-silent").at(0).payload, R"({"elapsed_ms":30000})");
  EXPECT_EQ(events("transcript:segment")[0].payload,
            R"({"track":"mic","kind":{"type":"final"},"session_id":"tamsu-2"})");
}

TEST_F(TasksTest, WatchTickEndsWithoutItsRecording) {
  log::Capture logs;
  // The handle holds no recording, so the tick answers false, which tells its caller to stop
  // ticking.
  EXPECT_FALSE(recording_watch_tick(shell_, *handle_, 1));
  EXPECT_EQ(logs.count("recording tick: exited"), 1);
}

}  // namespace
}  // namespace tamsu::app
