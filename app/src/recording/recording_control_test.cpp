/*
 * Drives the start, stop, cancel, pause and resume of recordings against a fake capture, a fake
 * clock and an in-memory shell, and checks the answers, the events and the files left on disk.
 * RecordingControlTest wires these into the shell's states; tests replace single service hooks to
 * make a start fail, block or write files of its own. PreexistingSessionTest adds a folder that
 * already holds a session, for the cases in which a cancel must restore instead of remove. The
 * later tests cover the helpers and the command table. Finished recordings leave a key pin outside
 * the fixture, which tests release themselves.
 */
#include "tamsu/app/recording/recording_control.hpp"

#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/app/recording/recording_commands.hpp"
#include "tamsu/app/recording/recording_devices.hpp"
#include "tamsu/app/recording/sleep_target.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/session_meta_store.hpp"
#include "tamsu/recording/testing/fake_capture.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/records/live_transcript.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/sessions/session_removal.hpp"
#include "tamsu/syncsafe/kill_part_way.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/fake_recording.hpp"
#include "tamsu/testing/immutable.hpp"
#include "tamsu/testing/in_memory_shell.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::app {
namespace {

namespace fs = std::filesystem;
using recording::testing::FakeCaptureState;

// An empty pin is enough, because the tests ask only whether a pin is held for a session, not what
// it protects.
struct TestPin final : recording::KeyPin {};

class RecordingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile::AppState::Options options;
    options.profile_dir = profile_.root();
    options.host_name = "test-host";
    options.clock = &clock_;
    state_ = std::make_shared<profile::AppState>(std::move(options));
    // The services, the profile state and the fake recorder share one fake clock, so a single
    // advance() moves timeouts, chunk ages and timestamps together.
    services_->clock = &clock_;
    // The hook captures this and calls start_fake, which in turn reads before_start_, so a test
    // can set before_start_ after SetUp and still have it take effect.
    services_->start_capture = [this](const CaptureStart& start) { return start_fake(start); };
    services_->pin_session_key = [](const fs::path&) -> std::unique_ptr<recording::KeyPin> {
      return std::make_unique<TestPin>();
    };
    shell_.states().manage(state_);
    shell_.states().manage(handle_);
    shell_.states().manage(services_);
    shell_.states().manage(std::make_shared<ClockStyle>());
  }

  recording::RecorderConfig recorder_config(const CaptureStart& start) {
    return testing::fake_recorder_config(start, capture_, clock_);
  }

  std::expected<StartedRecorder, AppError> start_fake(const CaptureStart& start) {
    // Runs on the starting thread, with the starting flag up and before the recorder makes the
    // folder. Tests use this point to block a start or to look at what it was given.
    if (before_start_) before_start_(start);
    auto recorder = recording::start_recorder(recorder_config(start));
    // The error goes through the same conversion as in the program. The check for a folder taken
    // by another writer depends on it, as it looks at the converted kind and text.
    if (!recorder) return std::unexpected(recording_error_to_app_error(recorder.error()));
    return StartedRecorder{std::move(*recorder), "off", {}};
  }

  StartRequest request(std::string id = "tamsu-100") {
    // Fills in the required microphone and a fixed id, so a test knows the folder beforehand; with
    // another id a second start cannot be mistaken for the first.
    StartRequest r;
    r.mic_source_id = 41;
    r.session_id = std::move(id);
    return r;
  }

  // Dereferences the slot without a check, so a recording must be running or paused. Tests that
  // call this hold one of the handle's locks while they use the result.
  recording::Recorder& recorder() { return *handle_->slot()->recorder; }
  FakeCaptureState& capture() { return *capture_; }
  fs::path session(std::string_view id) { return profile_.root() / "sessions" / id; }

  // While a disk holds a change of the recording up: a mute, a snapshot,
  // an unmute and a switch to microphone `mic` each answer within 200 ms.
  void expect_commands_answer_at_once(std::uint32_t mic) {
    using namespace std::chrono_literals;
    // Measures with the real steady clock, because the fake one stands still unless a test moves
    // it and would report no time at all for a blocked call. The limit of 200 ms is far below the
    // 5 s for which the tests stall the disk, so a call that waits for the disk cannot pass.
    const auto timed = [](auto&& call) {
      const auto before = std::chrono::steady_clock::now();
      call();
      return std::chrono::steady_clock::now() - before;
    };
    EXPECT_LT(timed([&] { EXPECT_TRUE(set_active_mic_muted(*handle_, true)); }), 200ms);
    EXPECT_LT(timed([&] { EXPECT_TRUE(recording::active_recording_snapshot(*handle_, clock_)); }),
              200ms);
    EXPECT_LT(timed([&] { EXPECT_TRUE(set_active_mic_muted(*handle_, false)); }), 200ms);
    MicSwitchPorts ports;
    // Offers one made-up source whose id is the wanted one, so the switch finds its microphone
    // without asking real devices.
    ports.snapshot = [mic] {
      audio::AudioSource usb;
      usb.id = mic;
      usb.key = usb.node_name = fmt::format("alsa_input.usb-{}", mic);
      return std::expected<std::vector<audio::AudioSource>, audio::AudioError>(
          std::vector<audio::AudioSource>{usb});
    };
    EXPECT_LT(timed([&] { EXPECT_TRUE(switch_active_mic(*state_, *handle_, mic, ports)); }), 200ms);
  }

  std::vector<InMemoryShell::Event> events(std::string_view name) {
    // Copies the events in the order of the shell's list, so back() is the latest of that name and
    // at(0) the first.
    std::vector<InMemoryShell::Event> found;
    for (auto& event : shell_.events()) {
      if (event.name == name) found.push_back(event);
    }
    return found;
  }

  // Declared first and so destroyed last: the profile's folder is still there while the handle,
  // the capture and the shell below it are taken down.
  sealfile::testing::SealedProfile profile_;
  common::FakeClock clock_;
  std::shared_ptr<FakeCaptureState> capture_ = std::make_shared<FakeCaptureState>();
  std::shared_ptr<profile::AppState> state_;
  std::shared_ptr<recording::ActiveRecordingHandle> handle_ =
      std::make_shared<recording::ActiveRecordingHandle>();
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::function<void(const CaptureStart&)> before_start_;
  InMemoryShell shell_;
};

// The first start is held inside the capture hook, where it has the flag but no slot yet, and the
// second is made in that window. It must be refused by the flag alone, without making a folder.
// The third start, after the first has finished, finds the flag down and is refused by the
// occupied slot.
TEST_F(RecordingControlTest, TwoConcurrentStartsGiveOneSnapshotAndOneAlreadyRecording) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  before_start_ = [&](const CaptureStart&) {
    // A promise can be set once; a second set_value throws. The hook may therefore run for one
    // start only, which holds here because the refused starts do not get as far as the capture.
    entered.set_value();
    released.wait();
  };
  auto first =
      std::async(std::launch::async, [&] { return begin_recording(shell_, request("tamsu-100")); });
  entered.get_future().wait();
  auto second = begin_recording(shell_, request("tamsu-101"));
  release.set_value();
  auto started = first.get();

  ASSERT_TRUE(started) << fmt_app_error(started.error());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, AppErrorKind::AlreadyRecording);
  EXPECT_EQ(events("recording:snapshot").size(), 1u);
  EXPECT_EQ(events("library:changed").at(0).payload,
            R"({"kind":"added","session_id":"tamsu-100"})");
  EXPECT_EQ(started->live_mode_label, "off");
  EXPECT_FALSE(fs::exists(session("tamsu-101")));
  // A start while the recording runs is refused the same way.
  auto third = begin_recording(shell_, request("tamsu-102"));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, AppErrorKind::AlreadyRecording);
}

// A new recording's id passes a second whose folder is taken and one whose
// session an import is still writing (its staging folder), which would
// land under that name while the recording starts.
TEST_F(RecordingControlTest, ANewSessionIdPassesFoldersTakenAndImportsUnderWay) {
  // The first call fixes the second that the fake clock shows. substr(6) drops "tamsu-" and leaves
  // the number, say N. N then gets a folder and N+1 a staging folder, so the next id must be N+2
  // although the clock has not moved.
  const std::string first = new_session_id(*state_, clock_);
  const std::uint64_t now = std::stoull(first.substr(6));
  fs::create_directories(session(first));
  fs::create_directories(profile_.root() / "sessions" /
                         fmt::format(".tamsu-{}.importing", now + 1));
  EXPECT_EQ(new_session_id(*state_, clock_), fmt::format("tamsu-{}", now + 2));
}

TEST_F(RecordingControlTest, StartWaitingOnAStuckTeardownGivesUpAfterThirtySeconds) {
  log::Capture logs;
  // The count is raised with nobody to lower it, so wait_for_zero can end only by its timeout.
  handle_->teardowns->note();  // a teardown that never ends
  auto start = std::async(std::launch::async, [&] { return begin_recording(shell_, request()); });
  // Real time, to let the other thread reach its wait before the fake clock jumps. 31 s is past
  // the limit of 30 s that the log line names.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock_.advance(std::chrono::seconds(31));
  auto result = start.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AppErrorKind::PreviousRecordingClosing);
  EXPECT_EQ(logs.count("recording: previous teardown still running after 30s; start refused"), 1);
  EXPECT_TRUE(events("recording:snapshot").empty());
  // The refusal must also have lowered the starting flag; otherwise the start at the end of the
  // test would be answered with AlreadyRecording.
  EXPECT_FALSE(handle_->starting.load());

  // Once the teardown ends a start goes through.
  handle_->teardowns->end();
  EXPECT_TRUE(begin_recording(shell_, request()));
}

TEST_F(RecordingControlTest, FailedStartRemovesAFreshFolderThatHoldsOnlyTheManifest) {
  // Writes the manifest as a recorder would and then fails. Such a folder holds no recording, so
  // close_failed_start deletes it. No event may have gone out, since the announcement comes after
  // a successful start.
  services_->start_capture =
      [](const CaptureStart& start) -> std::expected<StartedRecorder, AppError> {
    records::SessionManifest manifest;
    manifest.session_id = start.session_id;
    EXPECT_TRUE(recording::write_initial_manifest(start.session_dir, manifest));
    return std::unexpected(AppError::recording("mic source 41 not found"));
  };
  auto result = begin_recording(shell_, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_app_error(result.error()), "recording: mic source 41 not found");
  EXPECT_FALSE(fs::exists(session("tamsu-100")));
  EXPECT_TRUE(shell_.events().empty());
}

// The counterpart of the test above: the folder now holds audio, so it must be kept. The repair
// marks the manifest as interrupted and gives the open chunk an end, and the heartbeat goes, so
// the folder no longer looks like a live recording.
TEST_F(RecordingControlTest, FailedStartWithChunkAudioIsRepairedAndLosesItsHeartbeat) {
  services_->start_capture =
      [this](const CaptureStart& start) -> std::expected<StartedRecorder, AppError> {
    auto recorder = recording::start_recorder(recorder_config(start));
    EXPECT_TRUE(recorder);
    // Frames have to reach the chunk before the recorder is dropped; without them the folder could
    // count as empty and be removed.
    capture_->write_frames(50);
    recorder->reset();  // a dropped recorder leaves its files as they are
    return std::unexpected(AppError::recording("live pipeline failed"));
  };
  ASSERT_FALSE(begin_recording(shell_, request()));
  const fs::path folder = session("tamsu-100");
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder / "heartbeat"));
  auto loaded = recording::load_session_manifest(folder);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->manifest.interrupted);
  ASSERT_EQ(loaded->manifest.chunks.size(), 1u);
  EXPECT_TRUE(loaded->manifest.chunks[0].ended_at_unix_seconds.has_value());
}

// Another writer's session lands under the start's id after the id was
// picked and before the recorder makes its folder (a phone session's first
// import renamed into place): the recorder refuses the taken name, and the
// failed start leaves that session as it found it, neither removed nor
// closed as an interrupted recording of its own.
TEST_F(RecordingControlTest, AFailedStartLeavesAFolderAnotherWriterMadeUnderItsIdAsItIs) {
  const auto bytes = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string manifest_before;
  services_->start_capture =
      [&](const CaptureStart& start) -> std::expected<StartedRecorder, AppError> {
    // Plays the other writer inside the hook, after the start has noted that the folder did not
    // exist. With that note alone the start would take the folder for its own; only the recorder's
    // refusal in start_fake below tells it otherwise.
    auto other = recording::start_recorder(recorder_config(start));
    EXPECT_TRUE(other);
    capture_->write_frames(50);
    EXPECT_TRUE(recording::stop_recorder(std::move(*other), false));
    // Read after the other recording has stopped, so these are the final bytes, and a repair by
    // the failed start would show as a difference.
    manifest_before = bytes(start.session_dir / "manifest.json");
    return start_fake(start);
  };
  auto result = begin_recording(shell_, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_app_error(result.error()),
            "recording: session directory already exists: " + session("tamsu-100").string());
  ASSERT_FALSE(manifest_before.empty());
  EXPECT_TRUE(bytes(session("tamsu-100") / "manifest.json") == manifest_before)
      << "the other writer's manifest was rewritten";
  auto loaded = recording::load_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(loaded);
  // A second look at the same rule: closing the folder as a failed start would have set this mark.
  EXPECT_FALSE(loaded->manifest.interrupted);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(RecordingControlTest, StopReturnsTheFolderClearsTheSnapshotAndParksThePin) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  auto folder = stop_or_cancel(shell_, *handle_, FinishMode::Stop);
  ASSERT_TRUE(folder) << fmt_app_error(folder.error());
  EXPECT_EQ(*folder, session("tamsu-100").string());
  EXPECT_FALSE(recording::active_recording_snapshot(*handle_, clock_));
  EXPECT_EQ(events("recording:snapshot").back().payload, "null");
  // The key pin outlives the recording under its session id. The store is reached without the
  // handle or the fixture, so the test releases the pin to leave nothing behind for the next one.
  EXPECT_TRUE(recording::has_finished_session_pin("tamsu-100"));
  EXPECT_TRUE(recording::release_finished_session_pin("tamsu-100"));
  // The stop has ended the teardown that the start counted; a count left over would make the next
  // start wait and then fail.
  EXPECT_EQ(handle_->teardowns->count(), 0u);
  EXPECT_TRUE(fs::exists(session("tamsu-100") / "manifest.json"));

  // The slot was emptied by the first stop, so a repeated one is answered with an error and not
  // with the old folder.
  auto again = stop_or_cancel(shell_, *handle_, FinishMode::Stop);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AppErrorKind::NotRecording);
}

// The disk stops answering while the watch task enters a rotation in the
// manifest: the task waits for it, nothing else does. A mute, a snapshot
// and a microphone switch answer at once, and once the disk answers the
// stop closes both chunks.
TEST_F(RecordingControlTest, ARotationTheDiskHoldsUpKeepsNeitherMuteSwitchNorSnapshotWaiting) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(301));
  // Moves the trouble to one file: writes of the manifest stall, while the rest of the session's
  // files are written as usual.
  syncsafe::testing::AppendFaults disk(session("tamsu-100"), {"manifest.json"});
  disk.hold_whole_files(true);
  disk.stall_for(5s);
  const std::uint64_t generation = handle_->active_generation.load();
  std::thread watch([&] {
    // Asked on one tick, entered in the manifest on a later one.
    for (int tick = 0; tick < 1000 && disk.writes_seen() == 0; ++tick) {
      EXPECT_TRUE(recording_watch_tick(shell_, *handle_, generation, clock_));
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool held = disk.wait_for_stalled_write(5s);
  // EXPECT and not ASSERT, because an ASSERT would return while the thread is still joinable, and
  // destroying such a std::thread ends the process. For the same reason the timed commands run
  // only if the write is held, and release and join follow in either case.
  EXPECT_TRUE(held);
  if (held) expect_commands_answer_at_once(52);
  // The stall has to be lifted before join, or the join would sit out the rest of the 5 s.
  disk.release();
  watch.join();
  disk.hold_whole_files(false);
  auto folder = stop_or_cancel(shell_, *handle_, FinishMode::Stop);
  ASSERT_TRUE(folder) << fmt_app_error(folder.error());
  auto manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  // One chunk from before the rotation and one from after it. Both need an end: the first from the
  // delayed rotation, the second from the stop.
  ASSERT_EQ(manifest->chunks.size(), 2u);
  EXPECT_TRUE(manifest->chunks[0].ended_at_unix_seconds);
  EXPECT_TRUE(manifest->chunks[1].ended_at_unix_seconds);
  EXPECT_TRUE(recording::release_finished_session_pin("tamsu-100"));
}

// The disk stops answering while a pause closes the chunk in the manifest,
// again while a resume opens the next, and while the wake after a sleep
// marks the segment: the change waits for it, nothing else does. A mute, a snapshot and a
// microphone switch answer at once; once the disk answers, the change ends as it would have.
TEST_F(RecordingControlTest, APauseOrResumeTheDiskHoldsUpKeepsNeitherMuteSwitchNorSnapshotWaiting) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  std::uint32_t mic = 52;
  // Pause comes first, as a resume needs a paused recorder. Each round has its own AppendFaults,
  // so the stall of the first does not reach into the second.
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause" : "resume");
    syncsafe::testing::AppendFaults disk(session("tamsu-100"), {"manifest.json"});
    disk.hold_whole_files(true);
    disk.stall_for(5s);
    // Starts as an error, so a thread that did not get to set it cannot pass for a change that
    // worked.
    std::expected<std::string_view, AppError> changed = std::unexpected(AppError::not_recording());
    std::thread change([&] {
      changed = pause ? pause_active_session(*state_, *handle_, clock_)
                      : resume_active_session(*state_, *handle_, clock_);
    });
    const bool held = disk.wait_for_stalled_write(5s);
    EXPECT_TRUE(held);
    // Another microphone each time, so that each switch is carried out.
    if (held) expect_commands_answer_at_once(mic++);
    disk.release();
    change.join();
    ASSERT_TRUE(changed) << fmt_app_error(changed.error());
    EXPECT_EQ(*changed, pause ? "paused" : "recording");
  }
  {
    // The wake's mark on the new segment, written the same way.
    ActiveRecordingTarget target(*state_, *handle_);
    // The same procedure for a third writer of the manifest. The recording is running again here,
    // in its second segment, and that is the one the mark must land on.
    syncsafe::testing::AppendFaults disk(session("tamsu-100"), {"manifest.json"});
    disk.hold_whole_files(true);
    disk.stall_for(5s);
    std::expected<void, std::string> marked;
    std::thread mark([&] { marked = target.mark_post_sleep_segment("tamsu-100"); });
    const bool held = disk.wait_for_stalled_write(5s);
    EXPECT_TRUE(held);
    if (held) expect_commands_answer_at_once(mic++);
    disk.release();
    mark.join();
    EXPECT_TRUE(marked) << marked.error();
  }
  auto manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->chunks.size(), 2u);
  EXPECT_TRUE(manifest->chunks[0].ended_at_unix_seconds);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  // Chunk 1 ends the first segment and chunk 2 opens the second, without a gap or an overlap,
  // although both changes were held up. The reason stands on the second segment alone because the
  // wake marked the open one.
  EXPECT_EQ(manifest->recording_segments[0].last_chunk_index, 1u);
  EXPECT_EQ(manifest->recording_segments[1].first_chunk_index, 2u);
  EXPECT_EQ(manifest->recording_segments[1].reason, "system_sleep");
  ASSERT_TRUE(stop_or_cancel(shell_, *handle_, FinishMode::Stop));
  EXPECT_TRUE(recording::release_finished_session_pin("tamsu-100"));
}

// The folder was made by this recording, so the cancel deletes it and reports the session as
// deleted. No pin is parked, as there are no files left that a key would be needed for.
TEST_F(RecordingControlTest, CancelRemovesTheFolderAndAnnouncesTheDeletion) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  ASSERT_TRUE(stop_or_cancel(shell_, *handle_, FinishMode::Cancel));
  EXPECT_FALSE(fs::exists(session("tamsu-100")));
  EXPECT_EQ(events("library:changed").back().payload,
            R"({"kind":"deleted","session_id":"tamsu-100"})");
  EXPECT_EQ(events("recording:snapshot").back().payload, "null");
  EXPECT_FALSE(recording::has_finished_session_pin("tamsu-100"));
}

// The recorder's stop fails (capture ends with an error): the cancel still
// throws the session away, and so answers that it did; a stop says why.
TEST_F(RecordingControlTest, ACancelWhoseRecorderStopFailsStillAnswersSuccess) {
  // Both modes run in one fixture. The second start therefore also shows that the failed stop of
  // the first round freed the slot and the teardown count.
  for (const FinishMode mode : {FinishMode::Cancel, FinishMode::Stop}) {
    const bool cancel = mode == FinishMode::Cancel;
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    const std::string id = cancel ? "tamsu-100" : "tamsu-101";
    ASSERT_TRUE(begin_recording(shell_, request(id)));
    capture().write_frames(10);
    {
      // The fake's state is shared with its capture side, so the error is planted under its mutex.
      std::lock_guard lock(capture().mutex);
      capture().exit_error = recording::RecordingError::worker_died();
    }
    auto ended = stop_or_cancel(shell_, *handle_, mode);
    // Taken back at once; otherwise the recorder of the next round would meet the same error.
    capture().exit_error.reset();
    if (cancel) {
      EXPECT_TRUE(ended) << fmt_app_error(ended.error());
      EXPECT_FALSE(fs::exists(session(id)));
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().kind, AppErrorKind::Recording);
      // A failed stop reports its error but keeps the session, while a failed stop within a cancel
      // does not matter once the folder is gone.
      EXPECT_TRUE(fs::exists(session(id) / "manifest.json"));
      (void)recording::release_finished_session_pin(id);
    }
    EXPECT_EQ(events("recording:snapshot").back().payload, "null");
    EXPECT_EQ(handle_->teardowns->count(), 0u);
  }
}

// A folder that already holds a session: manifest with chunk 1, meta.json
// with a title and a tag, notes and chunk audio.
class PreexistingSessionTest : public RecordingControlTest {
 protected:
  void SetUp() override {
    RecordingControlTest::SetUp();
    // t1 has to be a known tag, because the start drops unknown ones and the tests then could not
    // tell whether its assignment was undone. t0 is the tag the old session already carries.
    std::ofstream(profile_.root() / "tags.json")
        << R"({"schema_version":1,"tags":[{"id":"t0","name":"Old","color_hex":"#fff",)"
        << R"("created_at_unix_seconds":1,"use_count":0},{"id":"t1","name":"New",)"
        << R"("color_hex":"#fff","created_at_unix_seconds":1,"use_count":0}]})";
    records::SessionManifest manifest;
    manifest.session_id = "tamsu-100";
    manifest.sample_rate = 16000;
    manifest.created_at_unix_seconds = 50;
    records::ChunkManifest chunk;
    // The old session is a complete one: chunk 1 and its segment both run from 50 to 60. What the
    // new recording adds starts at 70 and with index 2, so the two can be told apart by either.
    chunk.index = 1;
    chunk.started_at_unix_seconds = 50;
    chunk.ended_at_unix_seconds = 60;
    chunk.mic_wav_relative = "chunks/0001/mic.wav";
    manifest.chunks.push_back(chunk);
    records::RecordingSegment segment;
    segment.started_at_unix_seconds = 50;
    segment.stopped_at_unix_seconds = 60;
    segment.first_chunk_index = 1;
    segment.last_chunk_index = 1;
    manifest.recording_segments.push_back(segment);
    ASSERT_TRUE(recording::write_initial_manifest(folder_, manifest));
    std::filesystem::create_directories(folder_ / "chunks" / "0001");
    std::ofstream(folder_ / "chunks" / "0001" / "mic.wav") << "old audio";
    ASSERT_TRUE(recording::edit_session_meta(folder_, [](records::SessionMeta& meta) {
      meta.title = records::Cell{"Planning", 55, {}};
      meta.tag_ids["t0"] = records::Membership{true, 55, {}};
    }));
    ASSERT_TRUE(sealfile::write_session_bytes(folder_ / "notes.md", bytes_of("agenda")));
    // Taken last, after the old records are written, since these bytes are what a cancel must
    // bring back.
    for (const char* name : {"manifest.json", "meta.json", "notes.md"})
      stored_[name] = raw(folder_ / name);

    // The recorder refuses a folder that exists, so the start goes on in it
    // by hand as a recorder that carried on the session would: a new
    // segment, chunk 2 with its audio, and a heartbeat.
    services_->start_capture =
        [this](const CaptureStart& start) -> std::expected<StartedRecorder, AppError> {
      auto recorder = recording::testing::RecorderProbe::without_capture(start.session_dir, clock_);
      // Changes the manifest through the recorder and not behind its back, so that the recorder's
      // own copy has the second segment and chunk too when it is stopped later.
      auto changed =
          recording::update_recorder_manifest(*recorder, [](records::SessionManifest& carried_on) {
            recording::begin_recording_segment(carried_on, 70);
            records::ChunkManifest next;
            next.index = 2;
            next.started_at_unix_seconds = 70;
            next.mic_wav_relative = "chunks/0002/mic.wav";
            carried_on.chunks.push_back(next);
          });
      EXPECT_TRUE(changed);
      std::filesystem::create_directories(folder_ / "chunks" / "0002");
      std::ofstream(folder_ / "chunks" / "0002" / "mic.wav") << "new audio";
      std::ofstream(folder_ / "heartbeat") << "{}";
      return StartedRecorder{std::move(recorder), "off", {}};
    };
  }

  static std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  static std::string raw(const fs::path& path) {
    // Reads the bytes as they lie on disk, without going through sealfile, so a comparison covers
    // the stored form and not just the text within.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  StartRequest recording_request() {
    // Sets a title, a tag, notes and a meeting id, so the manifest, meta.json and notes.md are all
    // changed by the start and a cancel has something to undo in each.
    StartRequest r = request();
    r.title = "Retitled";
    r.tag_ids = {"t1"};
    r.notes_md = "new notes";
    r.meeting_id = "m-2";
    return r;
  }

  // Whatever happened to the rest, the folder's records read back as they
  // were before the recording.
  void expect_records_as_before() {
    // The bytes are compared first and the records are read afterwards through the usual readers.
    // The second part shows that what was put back can still be opened.
    for (const auto& [name, bytes] : stored_) EXPECT_EQ(raw(folder_ / name), bytes) << name;
    auto manifest = read_session_manifest(folder_);
    ASSERT_TRUE(manifest) << fmt_app_error(manifest.error());
    ASSERT_EQ(manifest->chunks.size(), 1u);
    ASSERT_EQ(manifest->recording_segments.size(), 1u);
    records::SessionMeta meta = recording::read_session_meta(folder_);
    ASSERT_TRUE(meta.title);
    EXPECT_EQ(meta.title->value, "Planning");
    // t1 came with the cancelled recording. If meta.json had been merged instead of put back, the
    // tag would still be there.
    EXPECT_FALSE(meta.tag_ids.contains("t1"));
    auto notes = sealfile::read_session_file(folder_ / "notes.md");
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, bytes_of("agenda"));
    EXPECT_EQ(raw(folder_ / "chunks" / "0001" / "mic.wav"), "old audio");
  }

  // session() needs profile_, which belongs to the base class and is built before this member.
  fs::path folder_ = session("tamsu-100");
  std::map<std::string, std::string> stored_;
};

TEST_F(PreexistingSessionTest, CancelPutsTheManifestMetaAndNotesBack) {
  // The title and tag check after the start keeps this test honest: without it a start that wrote
  // nothing would also pass the comparison after the cancel.
  ASSERT_TRUE(begin_recording(shell_, recording_request()));
  {
    // The start did write into the folder's records.
    records::SessionMeta meta = recording::read_session_meta(folder_);
    ASSERT_TRUE(meta.title);
    EXPECT_EQ(meta.title->value, "Retitled");
    EXPECT_TRUE(meta.tag_ids["t1"].on);
    EXPECT_EQ(read_session_manifest(folder_)->chunks.size(), 2u);
  }
  ASSERT_TRUE(stop_or_cancel(shell_, *handle_, FinishMode::Cancel));
  expect_records_as_before();
  // Putting records back is not enough; the chunk folder and the heartbeat that the recording
  // added have to go as well.
  EXPECT_FALSE(fs::exists(folder_ / "chunks" / "0002"));
  EXPECT_FALSE(fs::exists(folder_ / "heartbeat"));
  // The session is still there, changed back.
  EXPECT_EQ(events("library:changed").back().payload,
            R"({"kind":"updated","session_id":"tamsu-100"})");
}

TEST_F(PreexistingSessionTest, CancelPutsTheLiveRecordsAndDiagnosticsBackToo) {
  // What the earlier recording left: its live lines, its speaker overlays
  // and its diagnostics. A cancelled recording appends to the line files
  // and rewrites the overlays; none of it may stay.
  const std::map<std::string, std::string> earlier = {
      {"live_transcript.jsonl", "{\"text\":\"earlier line\"}\n"},
      {"live_speakers.mic.json", "{\"earlier\":\"mic overlay\"}"},
      {"live_speakers.system.json", "{\"earlier\":\"system overlay\"}"},
      {"metrics.jsonl", "{\"earlier\":1}\n"},
      {"telemetry.jsonl", "{\"earlier\":2}\n"},
  };
  for (const auto& [name, text] : earlier) std::ofstream(folder_ / name) << text;
  ASSERT_TRUE(begin_recording(shell_, recording_request()));
  for (const auto& [name, text] : earlier) {
    // The two overlays are cut and rewritten, the other files are extended. The cancel has to
    // handle both, so cutting a file back to its old length alone would not do for the overlays.
    const bool replaced = name.starts_with("live_speakers");
    std::ofstream(folder_ / name, replaced ? std::ios::trunc : std::ios::app)
        << "{\"cancelled\":\"recording\"}\n";
  }
  ASSERT_TRUE(stop_or_cancel(shell_, *handle_, FinishMode::Cancel));
  expect_records_as_before();
  for (const auto& [name, text] : earlier) EXPECT_EQ(raw(folder_ / name), text) << name;
}

using tamsu::testing::set_immutable;

// Cancels while `stuck` cannot be removed, and lets it go again where the
// cancel left it (where it was, or `moved_to`); none where files cannot be
// made so.
std::optional<std::expected<std::string, AppError>> cancel_with_stuck_file(
    ShellPort& shell, recording::ActiveRecordingHandle& handle, const fs::path& stuck,
    const fs::path& moved_to = {}) {
  // An immutable file cannot be deleted, which forces the removal to fail. Where the flag cannot
  // be set the caller gets an empty optional and skips the test.
  if (!set_immutable(stuck, true)) return std::nullopt;
  auto cancelled = stop_or_cancel(shell, handle, FinishMode::Cancel);
  // The flag must come off again, or the temporary profile could not be deleted. The cancel may
  // have renamed the folder in the meantime, so the second path is tried when the first no longer
  // works.
  EXPECT_TRUE(set_immutable(stuck, false) || (!moved_to.empty() && set_immutable(moved_to, false)));
  return cancelled;
}

TEST_F(PreexistingSessionTest, ACancelThatCannotRemoveWhatItAddedSaysSoAndStillRestores) {
  // Uses a sleeper tied to the fake clock, so that waits between the attempts to remove the stuck
  // file need not take real time.
  common::FakeSleeper sleeper(clock_);
  services_->sleeper = &sleeper;
  ASSERT_TRUE(begin_recording(shell_, recording_request()));
  log::Capture logs;
  auto cancelled =
      cancel_with_stuck_file(shell_, *handle_, folder_ / "chunks" / "0002" / "mic.wav");
  if (!cancelled) GTEST_SKIP() << "no immutable files here";
  // Two layers: the outer optional says whether the test could run here, the inner result is what
  // the cancel answered.
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(fmt_app_error(cancelled->error()),
            "recording: cancelled recording could not be fully undone");
  EXPECT_EQ(logs.count_containing("recording: restoring cancelled session"), 1);
  // The stuck audio belongs to chunk 2. It makes the cancel report a failure, but the records of
  // the old session must be put back regardless.
  expect_records_as_before();
  EXPECT_FALSE(fs::exists(folder_ / "heartbeat"));
  // The pending teardown ended all the same: a new start is not held back.
  EXPECT_EQ(handle_->teardowns->count(), 0u);
}

TEST_F(RecordingControlTest, ACancelThatCannotRemoveTheNewFolderSaysSo) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  const fs::path stuck = session("tamsu-100") / "live_transcript.jsonl";
  std::ofstream(stuck) << "{}\n";
  log::Capture logs;
  const fs::path root = profile_.root() / "sessions";
  // The cancel first renames the folder to the hidden name and then empties it, so the stuck file
  // ends up under that second path and is released there.
  auto cancelled = cancel_with_stuck_file(shell_, *handle_, stuck,
                                          root / ".tamsu-100.removing" / "live_transcript.jsonl");
  if (!cancelled) GTEST_SKIP() << "no immutable files here";
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(fmt_app_error(cancelled->error()),
            "recording: cancelled recording could not be removed");
  EXPECT_EQ(logs.count_containing("recording: removing cancelled session"), 1);
  EXPECT_EQ(events("recording:snapshot").back().payload, "null");
  EXPECT_EQ(handle_->teardowns->count(), 0u);
  // What stayed is under the hidden name, where the next sweep takes it.
  EXPECT_FALSE(fs::exists(session("tamsu-100")));
  // With the flag off, the sweep can finish the removal. It reports one folder, and the sessions
  // folder is empty afterwards.
  EXPECT_EQ(sessions::remove_left_over_removals(root), 1u);
  EXPECT_TRUE(fs::is_empty(root));
}

// A cancel killed part way (a real child process, SIGKILL while the
// folder is emptied) leaves the session whole under its name or nothing of
// it there; what it left under the hidden name goes at the next sweep.
TEST_F(RecordingControlTest, ACancelKilledPartWayLeavesTheSessionWholeOrGone) {
  const fs::path root = profile_.root() / "sessions";
  const fs::path folder = session("tamsu-100");
  // Many folders, made beforehand and moved into the recording's folder in
  // one step, so the removal is caught half done.
  constexpr int kFolders = 3000;
  const fs::path many = profile_.root() / "many";
  for (int i = 1; i <= kFolders; ++i) {
    const fs::path inner = many / fmt::format("{:04}", i);
    fs::create_directories(inner);
    std::ofstream(inner / "mic.wav") << "audio";
  }
  // Gives the two places where the folders can be found, their number and the work for the child.
  // The cancel moves the folder to its hidden name before emptying it, which is why both paths are
  // listed.
  auto killed = syncsafe::testing::kill_part_way(
      {folder / "many", root / ".tamsu-100.removing" / "many"}, kFolders, [&] {
        if (!begin_recording(shell_, request())) return false;
        capture().write_frames(10);
        std::error_code ec;
        // Renamed in after the start, because the recorder refuses a folder that exists. A rename
        // is one step, where making 3000 folders inside the recording would take time.
        fs::rename(many, folder / "many", ec);
        return !ec && stop_or_cancel(shell_, *handle_, FinishMode::Cancel).has_value();
      });
  ASSERT_TRUE(killed) << killed.error();

  // The kill can land on either side of the rename. Before it the session must be complete, with
  // its manifest and all 3000 folders; after it the name must be gone, and the sweep below clears
  // the hidden folder.
  if (fs::exists(folder)) {
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "many"), fs::directory_iterator()),
              kFolders);
    return;
  }
  EXPECT_EQ(sessions::remove_left_over_removals(root), 1u);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(RecordingControlTest, PauseClosesTheOpenSegmentAtTheLastChunkAndResumeOpensTheNext) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(301));
  {
    // rotate_and_wait works on the recorder in the slot, so the lock is held to keep the slot as
    // it is meanwhile.
    auto lock = handle_->lock();
    auto rotated = recording::testing::RecorderProbe::rotate_and_wait(recorder());
    ASSERT_TRUE(rotated && *rotated);
  }
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(5));
  // Read before the pause; the fake clock does not move during it, so the segment's stop can be
  // compared exactly.
  const auto paused_at = static_cast<std::int64_t>(unix_now_secs(clock_));
  auto paused = pause_active_session(*state_, *handle_, clock_);
  ASSERT_TRUE(paused) << fmt_app_error(paused.error());
  EXPECT_EQ(*paused, "paused");
  auto manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 1u);
  // The rotation brought in chunk 2, so the segment runs over chunks 1 and 2 and ends at the later
  // one, not at the chunk it began with.
  EXPECT_EQ(manifest->recording_segments[0].last_chunk_index, 2u);
  EXPECT_EQ(manifest->recording_segments[0].stopped_at_unix_seconds, paused_at);

  // The refusal comes from the recorder's state, and its text names both states. The segment
  // closed by the first pause is not closed a second time.
  auto twice = pause_active_session(*state_, *handle_, clock_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(fmt_app_error(twice.error()), "recording: invalid state transition: Paused -> Paused");

  clock_.advance(std::chrono::seconds(7));
  auto resumed = resume_active_session(*state_, *handle_, clock_);
  ASSERT_TRUE(resumed) << fmt_app_error(resumed.error());
  EXPECT_EQ(*resumed, "recording");
  manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  // Paused after chunk 2 and resumed 7 s later: the new segment begins with chunk 3, at paused_at
  // + 7, and has no end while it is open.
  EXPECT_EQ(manifest->recording_segments[1].first_chunk_index, 3u);
  EXPECT_EQ(manifest->recording_segments[1].started_at_unix_seconds, paused_at + 7);
  EXPECT_FALSE(manifest->recording_segments[1].stopped_at_unix_seconds);
}

// A pause that comes while a rotation is asked and not yet entered: the
// pause enters chunk 2 before it closes it, so the segment it closes ends
// there, and the resumed one starts after it; no chunk falls between them.
TEST_F(RecordingControlTest, APauseDuringARotationClosesTheSegmentAtTheChunkItEntered) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(301));
  {
    auto chunks = handle_->lock_chunks();
    // Asks for the rotation without waiting, in contrast to rotate_and_wait in the test above.
    // This leaves the recorder with a switch that the manifest does not know yet.
    auto rotated = recording::rotate_chunk(recorder());
    ASSERT_TRUE(rotated);
    EXPECT_FALSE(*rotated);  // asked; entered by a later tick or the pause
  }
  // Capture has switched (it carries out the commands in order), and no
  // tick has entered the switch yet.
  capture().write_frames(10);
  ASSERT_TRUE(pause_active_session(*state_, *handle_, clock_));
  auto manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  // No watch tick has run, so the second entry can come from the pause alone. A segment closed at
  // chunk 1 would leave the frames of chunk 2 outside of both segments.
  ASSERT_EQ(manifest->chunks.size(), 2u);
  ASSERT_EQ(manifest->recording_segments.size(), 1u);
  EXPECT_EQ(manifest->recording_segments[0].last_chunk_index, 2u);

  ASSERT_TRUE(resume_active_session(*state_, *handle_, clock_));
  manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  EXPECT_EQ(manifest->recording_segments[1].first_chunk_index, 3u);
}

// The manifest drifted from the recorder: a pause whose segment update was
// lost left the segment open over chunks 1 and 2, and a stray chunk folder
// on disk makes the recorder skip index 3 when it resumes.
TEST_F(RecordingControlTest, ResumeClosesASegmentLeftOpenAndStartsAtTheRecordersChunk) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  const fs::path folder = session("tamsu-100");
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(301));
  {
    auto lock = handle_->lock();
    auto rotated = recording::testing::RecorderProbe::rotate_and_wait(recorder());
    ASSERT_TRUE(rotated && *rotated);
    EXPECT_EQ(recording::open_chunk_index(recorder()), 2u);
  }
  capture().write_frames(10);
  clock_.advance(std::chrono::seconds(5));
  const auto paused_at = static_cast<std::int64_t>(unix_now_secs(clock_));
  ASSERT_TRUE(pause_active_session(*state_, *handle_, clock_));
  {
    recording::ManifestHandle reopened{folder, {}};
    // Takes the end of the segment out of the manifest on disk through a handle of its own, as if
    // the pause had not been entered. The chunks keep their ends, and the resume has to work from
    // those.
    ASSERT_TRUE(recording::update_session_manifest(reopened, [](records::SessionManifest& m) {
      m.recording_segments.back().stopped_at_unix_seconds.reset();
      m.recording_segments.back().last_chunk_index.reset();
    }));
  }
  // The next chunk would be 3. The folder already there makes the recorder go on with 4, so
  // counting on from the manifest would give the wrong index for the new segment.
  fs::create_directories(folder / "chunks" / "0003");

  clock_.advance(std::chrono::seconds(7));
  ASSERT_TRUE(resume_active_session(*state_, *handle_, clock_));
  {
    auto lock = handle_->lock();
    EXPECT_EQ(recording::open_chunk_index(recorder()), 4u);
  }
  auto manifest = read_session_manifest(folder);
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->recording_segments.size(), 2u);
  const records::RecordingSegment& closed = manifest->recording_segments[0];
  EXPECT_EQ(closed.last_chunk_index, 2u);
  // The end is taken from the last chunk and not from the time of the resume, which was 7 s later;
  // otherwise the pause would count as recorded time.
  EXPECT_EQ(closed.stopped_at_unix_seconds, paused_at);  // when chunk 2 ended
  const records::RecordingSegment& open = manifest->recording_segments[1];
  EXPECT_EQ(open.first_chunk_index, 4u);
  EXPECT_EQ(open.started_at_unix_seconds, paused_at + 7);
  EXPECT_FALSE(open.stopped_at_unix_seconds);

  // The next pause closes that segment at the chunk the recorder writes.
  ASSERT_TRUE(pause_active_session(*state_, *handle_, clock_));
  manifest = read_session_manifest(folder);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->recording_segments[1].last_chunk_index, 4u);
}

TEST_F(RecordingControlTest, ClockCheckHoldsOnStalledAudioAndRunsOnGrowth) {
  ASSERT_TRUE(begin_recording(shell_, request()));
  log::Capture logs;
  capture().write_frames(100);
  // Reading the snapshot notes how much audio there is and from when the clock runs. The
  // differences below are measured from this point.
  ASSERT_TRUE(recording::active_recording_snapshot(*handle_, clock_));  // baseline: running now
  std::uint64_t rec = 0;
  {
    auto lock = handle_->lock();
    rec = handle_->slot()->recorded_ms;
  }
  // Audio must have been counted already, so that what follows tests audio that stalls and not
  // audio that has yet to begin.
  ASSERT_GT(rec, 0u);

  // Exactly 2000 ms ahead of the audio: nothing.
  clock_.advance(std::chrono::milliseconds(2000));
  // The limit is exclusive: at 2000 ms nothing happens, and the one millisecond added next makes
  // 2001 and holds the clock.
  EXPECT_FALSE(recording::check_recording_clock(*handle_, clock_));
  // Further ahead with no new audio: the clock holds, once.
  clock_.advance(std::chrono::milliseconds(1));
  auto held = recording::check_recording_clock(*handle_, clock_);
  ASSERT_TRUE(held);
  EXPECT_NE(
      records::serialize_recording_snapshot(*held).find("\"clock_running_since_unix_ms\":null"),
      std::string::npos);
  clock_.advance(std::chrono::seconds(5));
  // A snapshot is returned on a change only. The clock is held already, so 5 s more without audio
  // give nothing, and the log count at the end stays at one.
  EXPECT_FALSE(recording::check_recording_clock(*handle_, clock_));
  // Audio grows: the clock runs again, once.
  capture().write_frames(10);
  auto runs = recording::check_recording_clock(*handle_, clock_);
  ASSERT_TRUE(runs);
  // When the clock runs again it starts from the present moment, so the time spent held is not
  // added to the recording.
  EXPECT_EQ(runs->recorded_ms_read_at_unix_ms, static_cast<std::int64_t>(unix_now_ms(clock_)));
  EXPECT_FALSE(recording::check_recording_clock(*handle_, clock_));
  EXPECT_EQ(logs.count_containing("recording clock: holds"), 1);
  EXPECT_EQ(logs.count_containing("recording clock: runs"), 1);
}

TEST_F(RecordingControlTest, SnapshotIsNullWithoutARecordingAndStopsTheClockWhenPaused) {
  EXPECT_FALSE(recording::active_recording_snapshot(*handle_, clock_));
  ASSERT_TRUE(begin_recording(shell_, request()));
  auto running = recording::active_recording_snapshot(*handle_, clock_);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->recorded_ms_read_at_unix_ms, static_cast<std::int64_t>(unix_now_ms(clock_)));
  // A paused recording still has a snapshot, in contrast to none at all before the start, but its
  // clock field is null so that a display does not count on.
  ASSERT_TRUE(pause_active_session(*state_, *handle_, clock_));
  auto paused = recording::active_recording_snapshot(*handle_, clock_);
  ASSERT_TRUE(paused);
  std::string text = records::serialize_recording_snapshot(*paused);
  EXPECT_NE(text.find(R"("state":"paused")"), std::string::npos);
  EXPECT_NE(text.find(R"("clock_running_since_unix_ms":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("session_id":"tamsu-100")"), std::string::npos);
}

TEST_F(RecordingControlTest, StartRecordsGoIntoManifestNotesAndMeta) {
  // A fixed wall time of 14:05, since the blank title below is replaced by the clock time. With
  // hour12 off the title must read "14:05" and not "2:05 PM".
  clock_.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(14) +
                  std::chrono::minutes(5));
  shell_.states().get<ClockStyle>()->hour12.store(false);
  StartRequest r = request();
  // Blank but not empty, to show that the title is trimmed before it is judged. The empty notes
  // are to be treated as no notes: neither a file nor a reference in the manifest.
  r.title = "   ";
  r.notes_md = "";
  r.meeting_id = "m-1";
  r.attendees = {records::Attendee{"Ada", records::AttendeeRole::Other}};
  r.single_local_speaker = false;
  // t0 was merged into t1; "nobody" is no tag at all.
  r.tag_ids = {"t1", "nobody", "t0"};
  r.calendar_link = records::CalendarLink{"google", "ev-1", std::nullopt, 100, 200};
  std::ofstream(profile_.root() / "tags.json")
      << R"({"schema_version":1,"tags":[{"id":"t1","name":"Planning","color_hex":"#fff",)"
      << R"("created_at_unix_seconds":1,"use_count":0,"vocab_md":"Q3 roadmap, ada\nKubernetes"}],)"
      << R"("deleted":[{"id":"t0","at":1,"into":"t1"}]})";
  std::vector<std::string> hints;
  // Looks at the hint terms as the capture receives them, as they are not read back from disk
  // here.
  before_start_ = [&](const CaptureStart& start) { hints = start.hint_terms; };
  ASSERT_TRUE(begin_recording(shell_, r));
  // Attendee names first, then the tag's vocabulary, without repeats.
  EXPECT_EQ(hints, (std::vector<std::string>{"Ada", "Q3 roadmap", "Kubernetes"}));
  std::ifstream contacts_file(profile_.root() / "contacts.json");
  auto contacts = json::parse_json(std::string(std::istreambuf_iterator<char>(contacts_file), {}));
  ASSERT_TRUE(contacts);
  EXPECT_EQ(*contacts->find("contacts")->as_list()->at(0).find("display_name")->as_string(), "Ada");
  auto manifest = read_session_manifest(session("tamsu-100"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->meeting_id, "m-1");
  EXPECT_EQ(manifest->calendar, r.calendar_link);
  EXPECT_FALSE(manifest->notes_md_relative);
  // The request said false, and this shows that it reaches the manifest and is not covered by the
  // default of true.
  EXPECT_FALSE(manifest->single_local_speaker);
  ASSERT_EQ(manifest->attendees.size(), 1u);
  records::SessionMeta meta = recording::read_session_meta(session("tamsu-100"));
  ASSERT_TRUE(meta.title);
  EXPECT_EQ(meta.title->value, "14:05");
  EXPECT_TRUE(meta.tag_ids["t1"].on);
  // Of three requested tags one entry remains: t0 stands for t1 after the merge, and the unknown
  // one is left out.
  EXPECT_EQ(meta.tag_ids.size(), 1u);
  EXPECT_FALSE(fs::exists(session("tamsu-100") / "notes.md"));
}

TEST_F(RecordingControlTest, StaleDeviceFailureIsRetriedExactlyOnce) {
  int attempts = 0;
  int hooks = 0;
  // Between the attempts the start is still under way: a suspend landing
  // there waits for it like one landing during an attempt.
  std::vector<bool> starting_between;
  services_->reenumerate = [&](int value) {
    // Adds the argument instead of counting calls, so the expected 1 covers both one call and the
    // value handed over.
    hooks += value;
    starting_between.push_back(handle_->starting.load());
  };
  services_->start_capture = [&](const CaptureStart&) -> std::expected<StartedRecorder, AppError> {
    ++attempts;
    return std::unexpected(AppError::recording("open failed 0x88890004"));
  };
  log::Capture logs;
  auto result = begin_recording(shell_, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_app_error(result.error()), "recording: open failed 0x88890004");
  // Both attempts fail in the same way. Two in total shows that the second failure, though it has
  // the marker as well, is not tried again.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(events("audio-sources-changed").size(), 1u);
  EXPECT_EQ(logs.count_containing("stale device handle"), 1);
  EXPECT_EQ(starting_between, std::vector<bool>{true});
  // The flag was up between the attempts and is down after the last one, so a failed start does
  // not block the next.
  EXPECT_FALSE(handle_->starting.load());

  // Any other failure is answered at once.
  attempts = 0;
  services_->start_capture = [&](const CaptureStart&) -> std::expected<StartedRecorder, AppError> {
    ++attempts;
    return std::unexpected(AppError::recording("mic source 41 not found"));
  };
  EXPECT_FALSE(begin_recording(shell_, request()));
  EXPECT_EQ(attempts, 1);
}

TEST(RecordingHelpers, TrackFileFailureKeepsItsParts) {
  // Builds the error through the audio engine's own constructor, so a change of its wording that
  // the parser does not follow shows up here.
  auto error = recording::RecordingError::audio_engine(audio::AudioError::track_file_open(
      "/p/sessions/tamsu-1/chunks/0001/mic.wav", "mic",
      syncsafe::IoError::with_message(syncsafe::IoErrorKind::Other, "No space left on device")));
  AppError converted = recording_error_to_app_error(error);
  EXPECT_EQ(converted.kind, AppErrorKind::TrackFileOpen);
  EXPECT_EQ(converted.track, "mic");
  EXPECT_EQ(converted.dir, "/p/sessions/tamsu-1/chunks/0001");
  EXPECT_EQ(converted.reason, "No space left on device");
  // An error of another kind has no track or folder to report and must fall back to the general
  // recording error.
  EXPECT_EQ(recording_error_to_app_error(recording::RecordingError::worker_died()).kind,
            AppErrorKind::Recording);
}

TEST(RecordingHelpers, ClockTimesInBothStyles) {
  struct Case {
    int hour, minute;
    const char* twelve;
    const char* twenty_four;
  };
  // The hours are those where the 12-hour form is easily wrong: midnight, which is 12 AM, noon,
  // which is 12 PM, and one above 12. 9:05 and 0:07 show that minutes are padded and hours are
  // not.
  for (const Case& c : {Case{0, 7, "12:07 AM", "0:07"}, Case{14, 15, "2:15 PM", "14:15"},
                        Case{9, 5, "9:05 AM", "9:05"}, Case{12, 0, "12:00 PM", "12:00"}}) {
    common::CivilTime time;
    time.hour = c.hour;
    time.minute = c.minute;
    EXPECT_EQ(format_clock_time(time, true), c.twelve);
    EXPECT_EQ(format_clock_time(time, false), c.twenty_four);
  }
}

TEST(RecordingHelpers, StartRequestReadsBothFormsAndDefaults) {
  auto object =
      start_request_from_value(json::JsonValue(json::JsonValue::Object{{"mic_source_id", 7u}}));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->mic_source_id, 7u);
  EXPECT_FALSE(object->single_local_speaker);
  // Three elements for ten members: the list is read by position, and the missing rest counts as
  // left out, not as an error.
  auto list = start_request_from_value(json::JsonValue(json::JsonValue::List{9u, 3u, "tamsu-5"}));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->system_source_id, 3u);
  EXPECT_EQ(list->session_id, "tamsu-5");
  // An object without the microphone is refused, even though its title is fine.
  EXPECT_FALSE(start_request_from_value(json::JsonValue(json::JsonValue::Object{{"title", "x"}})));

  auto linked =
      json::parse_json(R"({"mic_source_id":1,"calendar_link":["google","ev-1","r-7",100,200]})");
  ASSERT_TRUE(linked);
  auto with_link = start_request_from_value(*linked);
  ASSERT_TRUE(with_link) << with_link.error();
  EXPECT_EQ(with_link->calendar_link,
            (records::CalendarLink{"google", "ev-1", std::string("r-7"), 100, 200}));
  auto bad_link = json::parse_json(R"({"mic_source_id":1,"calendar_link":{"provider":"google"}})");
  ASSERT_TRUE(bad_link);
  auto refused = start_request_from_value(*bad_link);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "calendar_link: missing field `event_id`");

  // A title longer than a line of the library is refused with its reason.
  const auto titled = [](std::size_t length) {
    return start_request_from_value(json::JsonValue(
        json::JsonValue::Object{{"mic_source_id", 1u}, {"title", std::string(length, 't')}}));
  };
  // 200 characters are just allowed. The second length, 1 << 20, is 1048576, the number the
  // message must give back.
  EXPECT_TRUE(titled(200));
  ASSERT_FALSE(titled(1 << 20));
  EXPECT_EQ(titled(1 << 20).error(),
            "title: a title holds at most 200 characters; this one has 1048576");
}

// The attendees of a start request read as every other attendee list does:
// each role one of its texts (or the one-member object naming it), a list
// that is there must be an array.
TEST(RecordingHelpers, StartRequestAttendeesReadAsTheSessionRecordsDo) {
  using records::AttendeeRole;
  // A case with an empty refused text expects the list in read; otherwise the request must fail
  // with precisely that text, and read is not looked at.
  struct Case {
    std::string attendees;
    std::vector<std::pair<std::string, AttendeeRole>> read;
    std::string refused = {};
  };
  const Case cases[] = {
      {R"([{"display_name":"Ann","role":"self"},["Bo","other"]])",
       {{"Ann", AttendeeRole::Self}, {"Bo", AttendeeRole::Other}}},
      {R"([{"display_name":"Ann","role":{"self":null}}])", {{"Ann", AttendeeRole::Self}}},
      {"[]", {}},
      {R"([{"display_name":"Ann"}])", {}, "attendees: missing field `role`"},
      {R"([{"role":"other"}])", {}, "attendees: missing field `display_name`"},
      {R"([{"display_name":"Ann","role":"Self"}])",
       {},
       "attendees: unknown variant `Self`, expected `self` or `other`"},
      {R"([["Ann"]])", {}, "attendees: invalid length 1, expected struct Attendee with 2 elements"},
      {"[5]", {}, "attendees: invalid type: integer `5`, expected struct Attendee"},
      {"null", {}, "attendees: invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) {
    // The case's text is pasted into the request before parsing, so null and 5 arrive as the JSON
    // values they are and not as strings.
    auto value = json::parse_json(R"({"mic_source_id":1,"attendees":)" + c.attendees + "}");
    ASSERT_TRUE(value) << c.attendees;
    auto request = start_request_from_value(*value);
    if (!c.refused.empty()) {
      ASSERT_FALSE(request) << c.attendees;
      EXPECT_EQ(request.error(), c.refused) << c.attendees;
      continue;
    }
    ASSERT_TRUE(request) << c.attendees << ": " << request.error();
    std::vector<std::pair<std::string, AttendeeRole>> read;
    for (const auto& attendee : request->attendees)
      read.emplace_back(attendee.display_name, attendee.role);
    EXPECT_EQ(read, c.read) << c.attendees;
  }
  // Left out, the list is empty.
  auto bare =
      start_request_from_value(json::JsonValue(json::JsonValue::Object{{"mic_source_id", 1u}}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->attendees.empty());
}

TEST(RecordingHelpers, AManifestThatDoesNotDecodeIsAParseErrorNotARead) {
  tamsu::testing::TempDir dir("tamsu-manifest-read");
  // A missing file and a file of the wrong shape both give a config error, but "read manifest" and
  // "parse manifest" keep them apart. The file written below is valid JSON in which the id is a
  // number, so it is the decoding that fails.
  auto missing = read_session_manifest(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fmt_app_error(missing.error()).starts_with("config: read manifest: "))
      << fmt_app_error(missing.error());
  std::ofstream(dir.path() / "manifest.json") << "{\"session_id\": 7}";
  auto garbled = read_session_manifest(dir.path());
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(fmt_app_error(garbled.error()).starts_with("config: parse manifest: "))
      << fmt_app_error(garbled.error());
}

class SmallCommandsTest : public RecordingControlTest {};

TEST_F(SmallCommandsTest, LiveTranscriptSkipsACutLineAndKeepsTheOtherFinals) {
  const fs::path folder = session("tamsu-7");
  fs::create_directories(folder);
  auto line = [](std::string text, bool final) {
    records::LiveTranscriptLine l;
    l.track = records::Track::System;
    l.start_ms = 10;
    l.end_ms = 20;
    l.text = std::move(text);
    l.final = final;
    l.received_at_unix = 1;
    l.kind = final ? records::LiveLineKind::Final : records::LiveLineKind::Interim;
    // Dereferences the encoder's result without a check, which is fine for these fixed lines; one
    // that cannot be encoded would be a mistake in the test itself.
    return *records::encode_live_transcript_line(l);
  };
  std::string third = line("cut", true);
  // Four lines: a final, a draft, half of a final and another final. The cut one stands in the
  // middle, which shows that reading goes on after it and does not stop there.
  std::string file = line("one", true) + "\n" + line("draft", false) + "\n" +
                     third.substr(0, third.size() / 2) + "\n" + line("four", true) + "\n";
  ASSERT_TRUE(sealfile::write_session_bytes(folder / "live_transcript.jsonl",
                                            std::vector<std::uint8_t>(file.begin(), file.end())));
  log::Capture logs;
  auto text = read_live_transcript(*state_, "tamsu-7");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, R"([{"track":"system","start_ms":10,"end_ms":20,"text":"one"},)"
                        R"({"track":"system","start_ms":10,"end_ms":20,"text":"four"}])");
  // Lines are counted from zero in the log, so the cut third line is number 2. The second count
  // makes sure that the draft is not reported as undecodable as well.
  EXPECT_EQ(logs.count_containing("live_transcript line 2 undecodable: "), 1);
  EXPECT_EQ(logs.count_containing("undecodable"), 1);

  auto missing = read_live_transcript(*state_, "tamsu-8");
  ASSERT_TRUE(missing);
  // A session without a folder answers an empty list, while an id that would lead out of the
  // sessions folder is an error.
  EXPECT_EQ(missing->text, "[]");
  auto refused = read_live_transcript(*state_, "../escape");
  EXPECT_FALSE(refused);
}

// A disk that refuses the manifest fails a pause or a resume after the
// recorder moved: the answer is the error, and the window and the tray are
// told the state the recorder is in now. A refusal that moved nothing
// announces nothing.
TEST_F(SmallCommandsTest, AChangeThatFailsAfterTheRecorderMovedAnnouncesItsState) {
  Dispatcher dispatcher(DispatcherConfig{&shell_, {}, recording_command_rows()});
  // Gives back the error text, or nothing if the command succeeded. It is read as soon as invoke
  // returns, so the answer has to have come by then.
  auto call = [&](std::string name) {
    std::optional<std::string> err;
    InvokeCall c{std::move(name), json::JsonValue::Object{}, "main",
                 Responder([](JsonText) {}, [&](JsonText t) { err = t.text; })};
    invoke(dispatcher, std::move(c));
    return err;
  };
  ASSERT_TRUE(begin_recording(shell_, request()));
  capture().write_frames(10);
  const std::pair<const char*, records::RecorderState> changes[] = {
      {"pause_recording", records::RecorderState::Paused},
      {"resume_recording", records::RecorderState::Recording}};
  for (const auto& [command, moved_to] : changes) {
    SCOPED_TRACE(command);
    const std::size_t before = events("recording:snapshot").size();
    {
      syncsafe::testing::AppendFaults disk(session("tamsu-100"), {"manifest.json"});
      disk.hold_whole_files(true);
      // The disk refuses the manifest outright instead of stalling it. The scope ends before the
      // checks, so that the fault is lifted for the next command.
      disk.fail_with(syncsafe::IoError::from_errno(ENOSPC));
      EXPECT_TRUE(call(command));
    }
    {
      auto lock = handle_->lock();
      ASSERT_EQ(recorder().state(), moved_to);
    }
    ASSERT_TRUE(handle_->published());
    // Three places must agree after the failed command: the recorder itself, the published
    // snapshot and the one event sent for it.
    EXPECT_EQ(handle_->published()->state, moved_to);
    const auto announced = events("recording:snapshot");
    ASSERT_EQ(announced.size(), before + 1);
    EXPECT_NE(announced.back().payload.find(
                  fmt::format(R"("state":"{}")", records::recorder_state_label(moved_to))),
              std::string::npos);
  }
  const std::size_t before = events("recording:snapshot").size();
  // The recorder is already recording after the loop, so this resume is refused without a change,
  // and the number of events stays as it was.
  EXPECT_TRUE(call("resume_recording"));
  EXPECT_EQ(events("recording:snapshot").size(), before);
  ASSERT_TRUE(stop_or_cancel(shell_, *handle_, FinishMode::Stop));
  (void)recording::release_finished_session_pin("tamsu-100");
}

TEST_F(SmallCommandsTest, CommandsAnswerThroughTheTable) {
  Dispatcher dispatcher(DispatcherConfig{&shell_, {}, recording_command_rows()});
  const std::vector<RecordTypeSpec> types = contract_record_types();
  // Every answer is also of the reply type the row declares.
  auto call = [&](std::string name, json::JsonValue args) {
    std::optional<std::string> ok, err;
    // Looked up before name is moved into the call below; afterwards the text could no longer be
    // used for it.
    const CommandDef* row = dispatcher.find(name);
    InvokeCall c{std::move(name), std::move(args), "main",
                 Responder([&](JsonText t) { ok = t.text; }, [&](JsonText t) { err = t.text; })};
    invoke(dispatcher, std::move(c));
    if (ok && row != nullptr) {
      auto value = json::parse_json(*ok);
      EXPECT_TRUE(value) << *ok;
      if (value) {
        // Checks an answer against the reply type in the command's own row, so a reply that drifts
        // from the declared contract fails even where the test compares just part of it.
        EXPECT_EQ(contract_value_problems(row->reply, *value, types), std::vector<std::string>{})
            << row->name << ": " << *ok;
      }
    }
    return std::pair{ok, err};
  };
  using Obj = json::JsonValue::Object;
  clock_.set_wall(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} +
                  std::chrono::minutes(7));
  // Seven minutes past midnight. Setting the style in between changes the next default title from
  // "12:07 AM" to "0:07", which shows that the style is kept in the shared state.
  EXPECT_EQ(call("default_recording_title", Obj{}).first, R"("12:07 AM")");
  EXPECT_EQ(call("set_clock_hour12", Obj{{"hour12", false}}).first, "null");
  EXPECT_EQ(call("default_recording_title", Obj{}).first, R"("0:07")");
  EXPECT_EQ(call("recording_snapshot", Obj{}).first, "null");
  EXPECT_TRUE(call("stop_recording", Obj{}).second->find("NotRecording") != std::string::npos);
  EXPECT_TRUE(call("finish_recording", Obj{}).second->find("NotRecording") != std::string::npos);
  EXPECT_EQ(call("meeting_detection_support", Obj{}).first,
            R"({"supported":false,"reason":"needs PipeWire"})");

  auto started =
      call("start_recording", Obj{{"req", Obj{{"mic_source_id", 41u}, {"session_id", "tamsu-9"}}}});
  ASSERT_TRUE(started.first) << started.second.value_or("");
  EXPECT_NE(started.first->find(R"("state":"recording")"), std::string::npos);
  EXPECT_EQ(call("pause_recording", Obj{}).first, R"("paused")");
  // Muting while paused is accepted and does not end the pause; the resume that follows still
  // answers "recording".
  EXPECT_EQ(call("set_mic_muted", Obj{{"muted", true}}).first, "null");
  EXPECT_EQ(call("resume_recording", Obj{}).first, R"("recording")");
  EXPECT_EQ(call("stop_recording", Obj{}).first, "\"" + session("tamsu-9").string() + "\"");
  (void)recording::release_finished_session_pin("tamsu-9");

  // What the commands announced is in the event table, of its payload type.
  ASSERT_FALSE(shell_.events().empty());
  EXPECT_EQ(events_off_contract(shell_), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamsu::app
