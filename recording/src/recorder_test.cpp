#include "tamsu/recording/recorder.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor_hooks.hpp"
#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/testing/fake_capture.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/records/relative_path.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/testing/fake_clock.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/threads.hpp"
#include "tamsu/testing/wait_until.hpp"

namespace tamsu::recording {
namespace {

using testing::FakeCaptureState;
using testing::RecorderProbe;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RecorderTest : public ::testing::Test {
 protected:
  RecorderConfig config() {
    RecorderConfig c;
    c.session_dir = dir_.path() / "session";
    c.session_id = "s-1";
    c.mic_source_key = "mic-key";
    c.mic_source_id = 41;
    c.mic_source_description = "Desk Mic";
    c.system_source_id = 42;
    c.capture_main = testing::fake_capture_main(state_);
    c.query_sink = [this]() -> std::expected<audio::DefaultSinkInfo, audio::AudioError> {
      return audio::DefaultSinkInfo{"sink", "Headset", output_};
    };
    c.clock = &clock_;
    return c;
  }
  std::unique_ptr<Recorder> start() {
    auto r = start_recorder(config());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }
  FakeCaptureState& capture(Recorder&) { return *state_; }
  records::SessionManifest on_disk() {
    auto loaded = load_session_manifest(dir_.path() / "session");
    EXPECT_TRUE(loaded);
    return loaded ? loaded->manifest : records::SessionManifest{};
  }

  tamsu::testing::TempDir dir_;
  std::shared_ptr<FakeCaptureState> state_ = std::make_shared<FakeCaptureState>();
  common::FakeClock clock_;
  audio::OutputClass output_ = audio::OutputClass::Headphone;
};

// The process's threads, leaving out the ones that join late threads.
std::size_t threads_besides_the_late_joiner(
    const std::vector<tamsu::testing::ListedThread>& threads) {
  return static_cast<std::size_t>(std::count_if(
      threads.begin(), threads.end(),
      [](const tamsu::testing::ListedThread& t) { return t.name != "tamsu-late-join"; }));
}
std::size_t threads_besides_the_late_joiner() {
  return threads_besides_the_late_joiner(tamsu::testing::listed_threads());
}

// Whether only the main thread is left, once the threads just joined have
// left the list.
bool only_the_main_thread_is_left() {
  return tamsu::testing::wait_for_threads(
      [](const auto& threads) { return threads_besides_the_late_joiner(threads) == 1; });
}

// The threads a failed start or a stop should have left to the late joiner
// besides the capture thread: a diagnostic file's writer that did not end
// within its moment (on a loaded machine as on a disk that does not
// answer), each of which says so.
std::size_t late_file_writers(const log::Capture& logs) {
  return static_cast<std::size_t>(logs.count_containing("the disk holds its writer up"));
}

TEST_F(RecorderTest, StartCreatesFolderManifestHeartbeatAndChunkOne) {
  auto r = start();
  ASSERT_TRUE(r);
  const auto folder = dir_.path() / "session";
  const auto m = on_disk();
  EXPECT_EQ(m.schema_version, 4u);
  EXPECT_EQ(m.aec_mode, records::AecMode::Disabled);  // headphones
  ASSERT_EQ(m.recording_segments.size(), 1u);
  EXPECT_FALSE(m.recording_segments[0].stopped_at_unix_seconds);
  EXPECT_EQ(m.recording_segments[0].first_chunk_index, 1u);
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_EQ(m.chunks[0].mic_wav_relative, "chunks/0001/mic.wav");
  EXPECT_TRUE(std::filesystem::exists(folder / "chunks/0001/mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(folder / "chunks/0001/system.wav"));
  const std::string beat = read_file(folder / "heartbeat");
  EXPECT_EQ(std::count(beat.begin(), beat.end(), '\n'), 4);
  EXPECT_EQ(r->state(), records::RecorderState::Recording);
  EXPECT_TRUE(RecorderProbe::open_chunk_started_at(*r));
  EXPECT_TRUE(std::filesystem::exists(folder / "telemetry.jsonl"));
  auto done = stop_recorder(std::move(r), true);
  ASSERT_TRUE(done) << done.error().to_string();
}

// Stop waits for each thread of the recording, and each notices its stop
// at once: none of them sleeps its own period out first. A thread that
// slept its period out would be late at every attempt of a round; a loaded
// machine makes one attempt late now and then, so a round passes when one
// of its three attempts is within the bound.
TEST_F(RecorderTest, StopAnswersWithinAFifthOfASecond) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::chrono::milliseconds> took;
    for (int attempt = 0; attempt < 3; ++attempt) {
      state_ = std::make_shared<FakeCaptureState>();
      tamsu::testing::TempDir dir;
      auto cfg = config();
      cfg.session_dir = dir.path() / "session";
      auto r = start_recorder(std::move(cfg));
      ASSERT_TRUE(r) << r.error().to_string();
      capture(**r).write_frames(25);
      // Into the supervisor's and the heartbeat's waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + 150 * round));
      const auto stopping = std::chrono::steady_clock::now();
      auto stopped = stop_recorder(std::move(*r), true);
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - stopping));
      ASSERT_TRUE(stopped) << stopped.error().to_string();
      if (took.back() < std::chrono::milliseconds(200)) break;
    }
    EXPECT_LT(*std::min_element(took.begin(), took.end()), std::chrono::milliseconds(200))
        << "every attempt was late: " << took.front().count() << " ms first";
  }
}

TEST_F(RecorderTest, RotatesAtTheIntervalNotBefore) {
  auto r = start();
  ASSERT_TRUE(r);
  capture(*r).write_frames(50);
  log::Capture logs;
  clock_.advance(std::chrono::seconds(299));
  auto rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(*rotated);
  clock_.advance(std::chrono::seconds(1));
  rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_TRUE(*rotated);
  EXPECT_EQ(logs.count("chunk rotated after 300s (interval 300s)"), 1);
  const auto m = on_disk();
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_EQ(m.chunks[0].audio_samples, 50u * 320u);
  EXPECT_EQ(m.chunks[0].mic_samples, 50u * 320u);
  EXPECT_EQ(m.chunks[0].duration_seconds, 1u);
  EXPECT_TRUE(m.chunks[0].ended_at_unix_seconds);
  EXPECT_FALSE(m.chunks[1].ended_at_unix_seconds);
  EXPECT_EQ(recorded_duration_ms(*r), 1000u);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// The system clock set back or forward mid-recording neither holds the
// rotation up nor brings it on; the new chunk's start is the wall time.
TEST_F(RecorderTest, RotationFollowsTheElapsedTimeWhenTheWallClockIsSet) {
  for (const auto step : {-std::chrono::hours(5), std::chrono::hours(5)}) {
    SCOPED_TRACE(step.count());
    state_ = std::make_shared<FakeCaptureState>();
    std::filesystem::remove_all(dir_.path() / "session");
    auto r = start();
    ASSERT_TRUE(r);
    clock_.set_wall(clock_.wall_now() + step);
    clock_.advance(std::chrono::seconds(299));
    auto rotated = RecorderProbe::rotate_and_wait(*r);
    ASSERT_TRUE(rotated) << rotated.error().to_string();
    EXPECT_FALSE(*rotated);
    clock_.advance(std::chrono::seconds(1));
    rotated = RecorderProbe::rotate_and_wait(*r);
    ASSERT_TRUE(rotated) << rotated.error().to_string();
    EXPECT_TRUE(*rotated);
    const auto m = on_disk();
    ASSERT_EQ(m.chunks.size(), 2u);
    EXPECT_EQ(m.chunks[1].started_at_unix_seconds,
              std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
                  .count());
    ASSERT_TRUE(stop_recorder(std::move(r), true));
  }
}

TEST_F(RecorderTest, FailedRotationKeepsChunkOpenAndRetriesAfterSixtySeconds) {
  auto r = start();
  ASSERT_TRUE(r);
  const auto first_started = RecorderProbe::open_chunk_started_at(*r);
  {
    std::lock_guard lock(state_->mutex);
    state_->failing_opens = 1;
  }
  clock_.advance(std::chrono::seconds(300));
  auto rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), RecordingError::Kind::AudioEngine);
  EXPECT_EQ(RecorderProbe::open_chunk_started_at(*r), first_started);
  auto m = on_disk();
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_FALSE(m.chunks[0].ended_at_unix_seconds);
  EXPECT_FALSE(m.chunks[0].duration_seconds);
  clock_.advance(std::chrono::seconds(59));
  rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(*rotated);
  clock_.advance(std::chrono::seconds(1));
  rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_TRUE(*rotated);
  // Chunk 2's folder was made by the failed try; the retry moves past it.
  m = on_disk();
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_GE(m.chunks[1].index, 2u);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// A rotation that capture refused, still unseen by a tick, when a stop or a
// pause comes: capture is still on the old chunk, which they close as any
// other, with all of its audio.
TEST_F(RecorderTest, AStopOrPauseAfterARefusedRotationClosesTheChunkCaptureKept) {
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "pause" : "stop");
    std::filesystem::remove_all(dir_.path() / "session");
    state_ = std::make_shared<FakeCaptureState>();
    auto r = start();
    ASSERT_TRUE(r);
    capture(*r).write_frames(5);
    {
      std::lock_guard lock(state_->mutex);
      state_->failing_opens = 1;
    }
    clock_.advance(std::chrono::seconds(300));
    auto asked = rotate_chunk(*r);
    ASSERT_TRUE(asked) << asked.error().to_string();
    EXPECT_FALSE(*asked);
    // Capture answers the open (with its refusal) before these frames.
    capture(*r).write_frames(5);
    const std::filesystem::path folder = r->session_dir();
    if (pause) {
      auto paused = pause_recorder(*r);
      ASSERT_TRUE(paused) << paused.error().to_string();
      EXPECT_EQ(r->state(), records::RecorderState::Paused);
      EXPECT_FALSE(open_chunk_index(*r));
      ASSERT_TRUE(resume_recorder(*r));
      capture(*r).write_frames(5);
    }
    auto stopped = stop_recorder(std::move(r), true);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(folder / "heartbeat"));
    const auto m = on_disk();
    ASSERT_EQ(m.chunks.size(), pause ? 2u : 1u);
    EXPECT_EQ(m.chunks[0].index, 1u);
    EXPECT_TRUE(m.chunks[0].ended_at_unix_seconds);
    EXPECT_EQ(m.chunks[0].audio_samples, 10u * 320u);
    EXPECT_EQ(records::wav_sample_count(folder, m.chunks[0]), 10u * 320u);
    if (pause) {
      EXPECT_GT(m.chunks[1].index, 1u);
      EXPECT_EQ(m.chunks[1].audio_samples, 5u * 320u);
    }
  }
}

TEST_F(RecorderTest, AnOpenTheManifestMissedNeverReusesItsIndex) {
  auto r = start();
  ASSERT_TRUE(r);
  capture(*r).write_frames(10);
  // The manifest cannot be read or replaced while a folder stands in its
  // place: capture opens chunk 2, the append fails.
  const auto folder = dir_.path() / "session";
  state_->after_open = [&] {
    std::filesystem::rename(folder / "manifest.json", folder / "manifest.keep");
    std::filesystem::create_directories(folder / "manifest.json" / "blocker");
  };
  clock_.advance(std::chrono::seconds(300));
  auto rotated = RecorderProbe::rotate_and_wait(*r);
  std::filesystem::remove_all(folder / "manifest.json");
  std::filesystem::rename(folder / "manifest.keep", folder / "manifest.json");
  state_->after_open = nullptr;
  ASSERT_FALSE(rotated);
  // Chunk 2 is open in capture and in the recorder.
  ASSERT_TRUE(RecorderProbe::open_chunk_started_at(*r));
  capture(*r).write_frames(10);
  clock_.advance(std::chrono::seconds(300));
  rotated = RecorderProbe::rotate_and_wait(*r);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  const auto m = on_disk();
  std::vector<std::uint32_t> indexes;
  for (const auto& c : m.chunks) indexes.push_back(c.index);
  EXPECT_EQ(indexes, (std::vector<std::uint32_t>{1, 2, 3}));
  // Chunk 2's audio was not overwritten by a second open of index 2.
  EXPECT_EQ(records::wav_sample_count(folder, m.chunks[1]), 10u * 320u);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, PauseThenResumeClosesOneChunkAndOpensTheNext) {
  auto r = start();
  ASSERT_TRUE(r);
  capture(*r).write_frames(5);
  ASSERT_TRUE(pause_recorder(*r));
  EXPECT_TRUE(RecorderProbe::shared(*r).paused.load());
  auto again = pause_recorder(*r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid state transition: Paused -> Paused");
  ASSERT_TRUE(resume_recorder(*r));
  auto m = on_disk();
  ASSERT_EQ(m.chunks.size(), 2u);
  EXPECT_TRUE(m.chunks[0].ended_at_unix_seconds);
  EXPECT_FALSE(m.chunks[1].ended_at_unix_seconds);
  auto twice = resume_recorder(*r);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "invalid state transition: Recording -> Recording");
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// A resume whose chunk does not open (the stream not ready yet, as after a
// wake) records nothing: the recorder stays paused, and the next resume
// opens the chunk.
TEST_F(RecorderTest, AResumeWhoseChunkDoesNotOpenStaysPaused) {
  auto r = start();
  ASSERT_TRUE(r);
  capture(*r).write_frames(5);
  ASSERT_TRUE(pause_recorder(*r));
  {
    std::lock_guard lock(state_->mutex);
    state_->failing_opens = 1;
  }
  auto failed = resume_recorder(*r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RecordingError::Kind::AudioEngine);
  EXPECT_EQ(r->state(), records::RecorderState::Paused);
  EXPECT_TRUE(RecorderProbe::shared(*r).paused.load());
  EXPECT_FALSE(open_chunk_index(*r));
  auto resumed = resume_recorder(*r);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(r->state(), records::RecorderState::Recording);
  capture(*r).write_frames(5);
  const auto m = on_disk();
  ASSERT_GE(m.chunks.size(), 2u);
  EXPECT_TRUE(m.chunks.front().ended_at_unix_seconds);
  EXPECT_FALSE(m.chunks.back().ended_at_unix_seconds);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, StopFinalizesAecModeByTheRuleTable) {
  struct Case {
    bool voice_processed;
    audio::OutputClass output;
    records::AecMode want;
  };
  for (const Case c : {Case{true, audio::OutputClass::Speaker, records::AecMode::Capture},
                       Case{false, audio::OutputClass::Speaker, records::AecMode::Always},
                       Case{false, audio::OutputClass::Headphone, records::AecMode::Disabled}}) {
    tamsu::testing::TempDir dir;
    state_ = std::make_shared<FakeCaptureState>();
    state_->voice_processed = c.voice_processed;
    output_ = c.output;
    auto cfg = config();
    cfg.session_dir = dir.path() / "s";
    auto r = start_recorder(std::move(cfg));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->mic_voice_processed(), c.voice_processed);
    auto done = stop_recorder(std::move(*r), true);
    ASSERT_TRUE(done) << done.error().to_string();
    auto m = load_session_manifest(dir.path() / "s");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->manifest.aec_mode, c.want);
    ASSERT_EQ(m->manifest.recording_segments.size(), 1u);
    EXPECT_TRUE(m->manifest.recording_segments[0].stopped_at_unix_seconds);
    EXPECT_EQ(m->manifest.recording_segments[0].last_chunk_index, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "s" / "heartbeat"));
    EXPECT_FALSE(m->manifest.finalized_at_unix_seconds);
  }
}

// Both are handed over once: meeting detection must not count one sound
// twice, and the interface's event stream has one reader.
TEST_F(RecorderTest, SystemSoundAndLiveEventsAreTakenOnce) {
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->take_system_heard());
  capture(*r).write_frames(2);
  EXPECT_TRUE(r->take_system_heard());
  EXPECT_FALSE(r->take_system_heard());

  auto events = r->take_live_events();
  ASSERT_TRUE(events);
  EXPECT_FALSE(r->take_live_events());
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, StopWithoutFinalizeLeavesTheManifestByteIdentical) {
  auto r = start();
  ASSERT_TRUE(r);
  ASSERT_TRUE(pause_recorder(*r));  // the chunk is closed: stop closes none
  const auto path = dir_.path() / "session" / "manifest.json";
  const std::string before = read_file(path);
  auto done = stop_recorder(std::move(r), false);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session" / "heartbeat"));
}

// A stop that fails still ends the recording: the folder must not keep a
// heartbeat of this process, which every reader here takes for a recording
// going on, and what the stop left open is closed from the files, as a
// crashed recorder's is.
TEST_F(RecorderTest, AFailedStopLeavesNoHeartbeatAndNothingOpen) {
  auto r = start();
  ASSERT_TRUE(r);
  capture(*r).write_frames(50);
  clock_.advance(std::chrono::seconds(3));
  state_->exit_error = RecordingError::audio_engine(audio::AudioError::pipewire("stream lost"));
  auto done = stop_recorder(std::move(r), true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), RecordingError::Kind::AudioEngine);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "session" / "heartbeat"));
  const auto m = on_disk();
  ASSERT_EQ(m.recording_segments.size(), 1u);
  EXPECT_TRUE(m.recording_segments[0].stopped_at_unix_seconds);
  ASSERT_EQ(m.chunks.size(), 1u);
  EXPECT_TRUE(m.chunks[0].ended_at_unix_seconds);
  EXPECT_EQ(m.chunks[0].audio_samples, 50u * 320u);
  EXPECT_TRUE(m.interrupted);
  EXPECT_FALSE(m.finalized_at_unix_seconds);
}

TEST_F(RecorderTest, StartOnAnExistingFolderFails) {
  std::filesystem::create_directories(dir_.path() / "session");
  auto r = start_recorder(config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "session directory already exists: " + (dir_.path() / "session").string());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "session"));
}

TEST_F(RecorderTest, CaptureThatDiesBeforeReadyFailsStartAndLeavesNoThread) {
  state_->exit_before_ready = true;
  auto r = start_recorder(config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "worker thread panicked or exited unexpectedly");
  // Its own error wins when it gives one.
  tamsu::testing::TempDir other;
  state_->exit_error = RecordingError::audio_engine(audio::AudioError::pipewire("no server"));
  auto cfg = config();
  cfg.session_dir = other.path() / "s";
  auto r2 = start_recorder(std::move(cfg));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), RecordingError::Kind::AudioEngine);
  // Every thread was joined: only the main thread is left.
  EXPECT_TRUE(only_the_main_thread_is_left()) << threads_besides_the_late_joiner();
}

// A capture loop that has not reported by the bound fails the start at the
// bound, and is neither waited for nor left detached: its report comes too
// late to start anything, and its thread is joined once it ends.
TEST_F(RecorderTest, CaptureThatReportsPastTheBoundFailsStartAtTheBound) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto announced = std::make_shared<std::atomic<int>>(-1);
  auto cfg = config();
  cfg.capture_ready_limit = std::chrono::milliseconds(100);
  cfg.capture_main = [release, announced](CaptureParams params) -> Result<void> {
    for (int i = 0; i < 1000 && !release->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto commands = audio::capture_command_channel();
    if (!commands) return {};
    announced->store(params.ready
                         .try_send(CaptureReady{std::move(commands->first),
                                                std::make_shared<std::atomic<bool>>(false)})
                         .has_value());
    return {};
  };
  log::Capture logs;
  const auto started = std::chrono::steady_clock::now();
  auto r = start_recorder(std::move(cfg));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "worker thread panicked or exited unexpectedly");
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_EQ(logs.count("capture loop not ready within 100ms"), 1);
  EXPECT_EQ(runtime::threads_awaiting_join(), 1U + late_file_writers(logs));

  release->store(true);
  for (int i = 0; i < 1000 && runtime::threads_awaiting_join() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(runtime::threads_awaiting_join(), 0U);
  EXPECT_EQ(announced->load(), 0);
}

// A live pipeline that fails to start fails the start with its error, and
// leaves no chunk (so no audio a failed start would have to keep) and no
// thread: capture was stopped and joined, its taps taken back first.
TEST_F(RecorderTest, ALivePipelineThatFailsToStartLeavesNoChunkAndNoThread) {
  auto cfg = config();
  cfg.start_live_pipeline =
      [](LivePipelineConfig) -> std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError> {
    return std::unexpected(
        syncsafe::IoError::with_message(syncsafe::IoErrorKind::PermissionDenied, "denied"));
  };
  auto r = start_recorder(std::move(cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RecordingError::Kind::Io);
  EXPECT_EQ(r.error().path(), dir_.path() / "session" / "live_transcript.jsonl");
  const auto folder = dir_.path() / "session";
  EXPECT_FALSE(std::filesystem::exists(records::chunk_dir_path(folder, 1)));
  EXPECT_TRUE(folder_holds_no_recording(folder));
  const std::vector<std::string> expected = {"SetMicTap", "SetSystemTap", "SetMicTap",
                                             "SetSystemTap", "Stop"};
  EXPECT_EQ(state_->received, expected);
  EXPECT_TRUE(only_the_main_thread_is_left()) << threads_besides_the_late_joiner();
}

// Whether a thread of this name is still listed after `limit`: one that has
// just been joined leaves the list within it.
bool still_listed_after(const std::string& name, std::chrono::milliseconds limit) {
  return !tamsu::testing::wait_for_threads_named(name, 0, limit);
}

// A capture thread that does not end after Stop holds neither a stop nor a
// dropped recorder past the bound: it is handed to the late joiner with
// one warning and joined once it ends. Either way the supervisor was gone
// before capture was told to stop.
TEST_F(RecorderTest, ACaptureThreadThatDoesNotEndAfterStopIsLeftToTheLateJoinerAtTheBound) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "drop");
    tamsu::testing::TempDir dir;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto supervisor_at_stop = std::make_shared<std::atomic<int>>(-1);
    state_ = std::make_shared<FakeCaptureState>();
    state_->after_stop = [release, supervisor_at_stop] {
      supervisor_at_stop->store(
          still_listed_after("tamsu-supervisor", std::chrono::milliseconds(500)) ? 1 : 0);
      for (int i = 0; i < 2000 && !release->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    auto cfg = config();
    cfg.session_dir = dir.path() / "session";
    cfg.capture_stop_limit = std::chrono::milliseconds(100);
    auto r = start_recorder(std::move(cfg));
    ASSERT_TRUE(r) << r.error().to_string();
    // The supervisor names its thread once it runs.
    ASSERT_TRUE(tamsu::testing::wait_for_threads_named("tamsu-supervisor", 1));

    log::Capture logs;
    const auto began = std::chrono::steady_clock::now();
    if (stop) {
      auto stopped = stop_recorder(std::move(*r), true);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().to_string(),
                "audio-engine error: capture loop did not stop within 100ms");
    } else {
      r->reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    EXPECT_EQ(logs.count("capture thread did not end within 100ms; joined once it ends"), 1);
    (void)tamsu::testing::wait_until([&] { return supervisor_at_stop->load() >= 0; },
                                     std::chrono::seconds(1));
    EXPECT_EQ(supervisor_at_stop->load(), 0);
    EXPECT_EQ(runtime::threads_awaiting_join(), 1U + late_file_writers(logs));

    release->store(true);
    for (int i = 0; i < 1000 && runtime::threads_awaiting_join() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(runtime::threads_awaiting_join(), 0U);
    EXPECT_TRUE(only_the_main_thread_is_left()) << threads_besides_the_late_joiner();
  }
}

// Fake programs first on PATH for as long as the object lives.
class FakePrograms {
 public:
  FakePrograms() : old_path_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }
  void add(const std::string& name, const std::string& script) {
    std::ofstream(dir_.path() / name) << "#!/bin/sh\n" << script;
    std::filesystem::permissions(dir_.path() / name, std::filesystem::perms::owner_all);
  }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  tamsu::testing::TempDir dir_;
  std::string old_path_;
};

// A `wpctl` that logs its arguments, reads the volume as 0.35, and fails
// set-mute while the file "refuse" exists.
class FakeWpctl : public FakePrograms {
 public:
  FakeWpctl() {
    add("wpctl", "echo \"$*\" >> '" + log().string() + "'\n" + "case \"$1\" in\n" +
                     "  get-volume) echo 'Volume: 0.35' ;;\n" + "  set-mute) [ -e '" +
                     refusal().string() + "' ] && exit 1 ;;\n" + "esac\n" + "exit 0\n");
  }
  std::filesystem::path log() const { return file("calls.log"); }
  std::filesystem::path refusal() const { return file("refuse"); }
  // Each node's mute as the sound server was last told it.
  std::map<std::string, std::string> mutes() const {
    std::map<std::string, std::string> last;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) {
      std::istringstream call(line);
      std::string verb, node, value;
      if (call >> verb >> node >> value && verb == "set-mute") last[node] = value;
    }
    return last;
  }
};

// A log's lines, each two in order.
std::vector<std::string> calls_in_pairs(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    if (lines[i + 1] < lines[i]) std::swap(lines[i], lines[i + 1]);
  }
  return lines;
}

TEST_F(RecorderTest, MuteGoesThroughWpctlReportsItsFailureAndUnmuteRestoresTheVolume) {
  FakeWpctl wpctl;
  auto r = start();
  ASSERT_TRUE(r);
  std::ofstream(wpctl.refusal()) << "";
  {
    log::Capture logs;
    EXPECT_FALSE(set_recorder_mic_muted(*r, true));
    EXPECT_EQ(logs.count("mic mute: the sound server refused"), 1);
  }
  std::filesystem::remove(wpctl.refusal());
  EXPECT_TRUE(set_recorder_mic_muted(*r, true));
  EXPECT_TRUE(set_recorder_mic_muted(*r, false));
  // The mute flag, never a volume of 0; unmute gives back 0.35, not 1.0.
  // Each change's two calls run side by side, in either order.
  EXPECT_EQ(calls_in_pairs(read_file(wpctl.log())),
            (std::vector<std::string>{"get-volume 41", "set-mute 41 1", "get-volume 41",
                                      "set-mute 41 1", "set-mute 41 0", "set-volume 41 0.350"}));
  // Each change told to the supervisor as Tamsu's own, before it was made:
  // the mixer's answer is then no mute "outside Tamsu".
  const auto own = RecorderProbe::shared(*r).own_volume_writes.snapshot();
  ASSERT_EQ(own.size(), 3u);
  EXPECT_TRUE(own[1].muted);
  EXPECT_FALSE(own[2].muted);
  EXPECT_EQ(own[2].volume, 0.35f);
  for (const OwnVolumeWrite& write : own) EXPECT_EQ(write.node_id, 41u);
  // Capture zeroes the microphone while muted.
  ASSERT_TRUE(set_recorder_mic_muted(*r, true));
  capture(*r).write_frames(3);
  EXPECT_EQ(RecorderProbe::mic_counters(*r).zero_samples.load(), 3u * 320u);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// Mute and unmute each make two calls into the sound server; they run side
// by side, so the answer waits for one `wpctl`, not two. Here each call
// waits for its partner to have started and fails if it never does, so
// calls made one after the other fail.
TEST_F(RecorderTest, MuteAndUnmuteMakeTheirTwoSoundServerCallsSideBySide) {
  FakePrograms programs;
  const std::string dir = programs.file("").string();
  programs.add("wpctl",
               "echo \"$*\" >> '" + dir + "calls.log'\n" + "touch '" + dir + "in-'\"$1\"\n" +
                   "case \"$1\" in\n"
                   "  set-mute) partners='get-volume set-volume' ;;\n"
                   "  *) partners='set-mute' ;;\n"
                   "esac\n"
                   "i=0\n"
                   "while [ $i -lt 500 ]; do\n"
                   "  for p in $partners; do [ -e '" +
                   dir +
                   "in-'$p ] && { [ \"$1\" = get-volume ] && echo 'Volume: 0.35'; exit 0; }; "
                   "done\n"
                   "  sleep 0.01; i=$((i + 1))\n"
                   "done\n"
                   "exit 1\n");
  const auto forget_calls = [&] {
    for (const char* verb : {"get-volume", "set-volume", "set-mute"})
      std::filesystem::remove(dir + "in-" + verb);
  };
  auto r = start();
  ASSERT_TRUE(r);
  forget_calls();
  EXPECT_TRUE(set_recorder_mic_muted(*r, true));
  forget_calls();
  EXPECT_TRUE(set_recorder_mic_muted(*r, false));
  EXPECT_EQ(calls_in_pairs(read_file(dir + "calls.log")),
            (std::vector<std::string>{"get-volume 41", "set-mute 41 1", "set-mute 41 0",
                                      "set-volume 41 0.350"}));
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// The volume read beside the mute only serves the unmute: a read that throws
// leaves the mute standing and the unmute without a volume to give back.
TEST_F(RecorderTest, AVolumeReadThatThrowsLeavesTheMuteStanding) {
  FakeWpctl wpctl;
  RecorderConfig c = config();
  c.get_node_volume = [](std::uint32_t) -> std::optional<float> {
    throw std::runtime_error("no volume");
  };
  auto started = start_recorder(std::move(c));
  ASSERT_TRUE(started) << started.error().to_string();
  auto r = std::move(*started);
  EXPECT_TRUE(set_recorder_mic_muted(*r, true));
  EXPECT_TRUE(set_recorder_mic_muted(*r, false));
  EXPECT_EQ(read_file(wpctl.log()), "set-mute 41 1\nset-mute 41 0\n");
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// The recording's microphone (node 41) and another one (43) the supervisor
// fails over to when the first is removed.
std::vector<InputSource> two_mics() {
  return {{"mic-key", "mic", "Desk Mic", 41, audio::DeviceKind::Mic, false},
          {"other-key", "other", "Headset Mic", 43, audio::DeviceKind::Mic, false}};
}

void remove_the_recordings_mic(FakeCaptureState& capture) {
  std::lock_guard lock(capture.mutex);
  ASSERT_TRUE(capture.device_events);
  ASSERT_TRUE(capture.device_events->try_send(
      audio::DeviceEvent{audio::DeviceRemoved{audio::DeviceKey{"mic-key"}}}));
}

// The recording, from `c`, on the first of `two_mics`, muted.
void start_muted_on_two_mics(RecorderConfig c, std::unique_ptr<Recorder>& r) {
  c.list_sources = two_mics;
  auto started = start_recorder(std::move(c));
  ASSERT_TRUE(started) << started.error().to_string();
  r = std::move(*started);
  ASSERT_TRUE(set_recorder_mic_muted(*r, true));
}

// Whether the supervisor has taken the second microphone within 5 s.
bool failed_over(Recorder& r) {
  return tamsu::testing::wait_until([&] { return RecorderProbe::shared(r).mic().node_id == 43u; },
                                    std::chrono::seconds(5));
}

// The mutes the sound server was last told once the failover moved the
// mute, and once nothing is muted.
const std::map<std::string, std::string> kMuteMoved{{"41", "0"}, {"43", "1"}};
const std::map<std::string, std::string> kNothingMuted{{"41", "0"}, {"43", "0"}};

// Once the unmute has ended, and again once the recording has stopped: no
// microphone muted at the sound server, and the new one given back the
// volume the moved mute found on it.
void expect_nothing_left_muted(const FakeWpctl& wpctl, std::unique_ptr<Recorder> r) {
  EXPECT_EQ(wpctl.mutes(), kNothingMuted) << read_file(wpctl.log());
  EXPECT_NE(read_file(wpctl.log()).find("set-volume 43 0.350"), std::string::npos)
      << read_file(wpctl.log());
  ASSERT_TRUE(stop_recorder(std::move(r), true));
  EXPECT_EQ(wpctl.mutes(), kNothingMuted) << read_file(wpctl.log());
}

// The muted recording's microphone is replaced by the supervisor: the mute
// goes to the new microphone, the old one gets its volume back, and the
// unmute and the stop leave no microphone muted at the sound server.
TEST_F(RecorderTest, AFailoverWhileMutedMovesTheMuteAndTheUnmuteLeavesNothingMuted) {
  FakeWpctl wpctl;
  std::unique_ptr<Recorder> r;
  ASSERT_NO_FATAL_FAILURE(start_muted_on_two_mics(config(), r));
  ASSERT_NO_FATAL_FAILURE(remove_the_recordings_mic(*state_));
  EXPECT_TRUE(tamsu::testing::wait_until([&] { return wpctl.mutes() == kMuteMoved; },
                                         std::chrono::seconds(5)))
      << read_file(wpctl.log());
  // The supervisor takes the new microphone once the hook that moved the
  // mute has returned.
  EXPECT_TRUE(failed_over(*r));
  EXPECT_TRUE(r->mic_muted());
  // The old microphone gets back only its flag (the auto-gain puts back the
  // volume it found there), the new one's volume is taken as it was.
  const std::string before_unmute = read_file(wpctl.log());
  EXPECT_EQ(before_unmute.find("set-volume 41"), std::string::npos) << before_unmute;
  EXPECT_NE(before_unmute.find("get-volume 43"), std::string::npos) << before_unmute;
  ASSERT_TRUE(set_recorder_mic_muted(*r, false));
  expect_nothing_left_muted(wpctl, std::move(r));
}

// The user unmutes while the supervisor fails over: the unmute's calls to
// the sound server are still under way (begun, not yet ended) when the
// failover moves the mute to the new microphone. The unmute must take the
// moved mute back too, or the new microphone stays muted at the sound
// server while the window shows it unmuted.
TEST_F(RecorderTest, AnUnmuteUnderWayWhenAFailoverMovesTheMuteLeavesNothingMuted) {
  FakeWpctl wpctl;
  std::unique_ptr<Recorder> r;
  ASSERT_NO_FATAL_FAILURE(start_muted_on_two_mics(config(), r));

  MicMuteJob unmute = begin_mic_mute(*r, false);
  ASSERT_NO_FATAL_FAILURE(remove_the_recordings_mic(*state_));
  ASSERT_TRUE(tamsu::testing::wait_until([&] { return wpctl.mutes() == kMuteMoved; },
                                         std::chrono::seconds(5)))
      << read_file(wpctl.log());
  ASSERT_TRUE(failed_over(*r));
  run_mic_mute(unmute);
  EXPECT_TRUE(unmute.ok);
  if (auto left = end_mic_mute(*r, unmute)) run_mic_mute(*left);
  EXPECT_FALSE(r->mic_muted());
  expect_nothing_left_muted(wpctl, std::move(r));
}

// The microphone failed over to refuses the mute: the old one stays the
// muted one, and the unmute gives it back with its volume.
TEST_F(RecorderTest, AMuteTheNewMicrophoneRefusedIsTakenBackFromTheOldOne) {
  FakeWpctl wpctl;
  std::unique_ptr<Recorder> r;
  ASSERT_NO_FATAL_FAILURE(start_muted_on_two_mics(config(), r));
  std::ofstream(wpctl.refusal()) << "";
  ASSERT_NO_FATAL_FAILURE(remove_the_recordings_mic(*state_));
  ASSERT_TRUE(tamsu::testing::wait_until(
      [&] { return read_file(wpctl.log()).find("set-mute 43 1") != std::string::npos; },
      std::chrono::seconds(5)))
      << read_file(wpctl.log());
  EXPECT_TRUE(failed_over(*r));
  std::filesystem::remove(wpctl.refusal());
  const std::size_t before_unmute = read_file(wpctl.log()).size();
  ASSERT_TRUE(set_recorder_mic_muted(*r, false));
  EXPECT_EQ(calls_in_pairs(read_file(wpctl.log()).substr(before_unmute)),
            (std::vector<std::string>{"set-mute 41 0", "set-volume 41 0.350"}));
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, MostlySilentChunkLogsTheHealthLine) {
  // Chunks of 1280 samples; the tone crosses zero on every 200th sample.
  struct Case {
    std::size_t zero_prefix;
    bool dead;
    std::string line;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {900, false, ""},   // 900 + 2 crossings: 70 %
      {1151, false, ""},  // 1151 + 1: exactly 90 %
      {1152, false,
       "mic capture was 90% zero samples this chunk (longest run 1152 samples of 1280) — dead "
       "device, or an OS voice processor gating a silent mic"},
      {0, true,
       "mic capture was 100% zero samples this chunk (longest run 1280 samples of 1280) — dead "
       "device, or an OS voice processor gating a silent mic"},
  };
  auto r = start();
  ASSERT_TRUE(r);
  ASSERT_TRUE(pause_recorder(*r));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zero_prefix);
    {
      std::lock_guard lock(state_->mutex);
      state_->zero_prefix = c.zero_prefix;
      state_->mic_zeros = c.dead;
    }
    ASSERT_TRUE(resume_recorder(*r));
    capture(*r).write_frames(4);
    log::Capture logs;
    ASSERT_TRUE(pause_recorder(*r));
    if (c.line.empty()) {
      EXPECT_EQ(logs.count_containing("zero samples this chunk"), 0);
    } else {
      EXPECT_EQ(logs.count(c.line), 1);
    }
  }
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, UserSwitchUpdatesTheActiveMicOnce) {
  auto r = start();
  ASSERT_TRUE(r);
  audio::AudioSource same;
  same.id = 41;
  same.key = "mic-key";
  ASSERT_TRUE(switch_recorder_mic(*r, same, {}));
  audio::AudioSource usb;
  usb.id = 77;
  usb.key = "usb";
  ASSERT_TRUE(switch_recorder_mic(*r, usb, {}));
  const auto mic = RecorderProbe::shared(*r).mic();
  EXPECT_EQ(mic.node_id, 77u);
  EXPECT_EQ(mic.previous_key, "mic-key");
  EXPECT_FLOAT_EQ(RecorderProbe::speech_env_min_seed(*r), 0.02f);
  EXPECT_GE(RecorderProbe::mic_switch_marker(*r).switched_at_ms.load(), 1u);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
  EXPECT_EQ(std::count(state_->received.begin(), state_->received.end(), "SwitchMic"), 1);
}

// `pactl list cards` of a Bluetooth headset on its playback-only profile.
constexpr std::string_view kHeadsetCards = R"(Card #57
	Name: bluez_card.AA_BB_CC_DD_EE_FF
	Driver: module-bluez5-device.c
	Properties:
		api.bluez5.address = "aa:bb:cc:dd:ee:ff"
	Profiles:
		off: Off (sinks: 0, sources: 0, priority: 0, available: yes)
		a2dp-sink: High Fidelity Playback (A2DP Sink, codec SBC) (sinks: 1, sources: 0, priority: 16, available: yes)
		headset-head-unit-cvsd: Headset Head Unit (HSP/HFP, codec CVSD) (sinks: 1, sources: 1, priority: 1, available: yes)
		headset-head-unit: Headset Head Unit (HSP/HFP) (sinks: 1, sources: 1, priority: 1, available: yes)
	Active Profile: headset-head-unit
)";

// Canned card listings in place of a Bluetooth adapter; switches recorded.
class CannedCards final : public audio::BtProfilePort {
 public:
  std::expected<std::string, audio::AudioError> list_cards_text() override {
    return std::string(kHeadsetCards);
  }
  std::expected<void, audio::AudioError> set_card_profile(std::string_view card,
                                                          std::string_view profile) override {
    std::lock_guard lock(mutex);
    switches.emplace_back(card, profile);
    return {};
  }
  std::expected<std::vector<audio::AudioSource>, audio::AudioError> snapshot() override {
    return std::vector<audio::AudioSource>{};
  }
  void wait(std::chrono::milliseconds) override {}

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> switches;
};

TEST_F(RecorderTest, ADeadBluetoothMicIsDownshiftedToCvsdAndTheRecordingIsTold) {
  CannedCards cards;
  RecorderConfig c = config();
  c.mic_source_key = "bluez_input.AA:BB:CC:DD:EE:FF.0";
  c.bt_profile_port = &cards;
  auto started = start_recorder(std::move(c));
  ASSERT_TRUE(started) << started.error().to_string();
  auto r = std::move(*started);
  {
    std::lock_guard lock(state_->mutex);
    ASSERT_TRUE(state_->device_events);
    ASSERT_TRUE(state_->device_events->try_send(audio::DeviceEvent{
        audio::StreamDied{audio::CaptureTrack::Mic, audio::StreamDeathReason::target_gone()}}));
  }
  std::vector<AudioNotice> notices;
  const auto told = [&] {
    return std::any_of(notices.begin(), notices.end(), [](const AudioNotice& notice) {
      return notice == AudioNotice{CodecDownshifted{"AA_BB_CC_DD_EE_FF"}};
    });
  };
  for (int i = 0; i < 250 && !told(); ++i) {
    for (auto& notice : drain_recorder_notices(*r)) notices.push_back(std::move(notice));
    if (!told()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(told());
  {
    std::lock_guard lock(cards.mutex);
    EXPECT_EQ(cards.switches, (std::vector<std::pair<std::string, std::string>>{
                                  {"bluez_card.AA_BB_CC_DD_EE_FF", "headset-head-unit-cvsd"}}));
  }
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, DrainReturnsPendingNoticesThenNothing) {
  auto r = start();
  ASSERT_TRUE(r);
  EXPECT_TRUE(drain_recorder_notices(*r).empty());
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// Capture counts what overflowed a track's ring into the recorder's
// counters; the recording's supervisor tells the user once per episode.
TEST_F(RecorderTest, AnOverflowCaptureCountsReachesTheUserAsOneNotice) {
  auto mic = std::make_shared<std::shared_ptr<TrackChunkCounters>>();
  auto cfg = config();
  cfg.capture_main = [inner = cfg.capture_main, mic](CaptureParams params) {
    *mic = params.mic_counters;
    return inner(std::move(params));
  };
  auto started = start_recorder(std::move(cfg));
  ASSERT_TRUE(started) << started.error().to_string();
  auto r = std::move(*started);
  (*mic)->overflow_samples += 48000;
  std::vector<AudioNotice> notices;
  for (int i = 0; i < 500 && notices.empty(); ++i) {
    notices = drain_recorder_notices(*r);
    if (notices.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The same episode draining on (the clock stands still, so within its
  // minute), past the supervisor's next look at the counters.
  (*mic)->overflow_samples += 320;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (auto& notice : drain_recorder_notices(*r)) notices.push_back(std::move(notice));
  // 48,000 samples: three seconds lost.
  const std::vector<AudioNotice> expected{{CaptureFellBehind{audio::CaptureTrack::Mic, 3000}}};
  EXPECT_EQ(notices, expected);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

// What a scripted reroute was asked, in order; written by the supervisor
// thread, read by the test.
struct RerouteCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A reroute whose sound-server side is a script.
class ScriptedReroute final : public RerouteRequest {
 public:
  explicit ScriptedReroute(std::shared_ptr<RerouteCalls> calls) : calls_(std::move(calls)) {}
  ~ScriptedReroute() override { calls_->add("released"); }
  std::expected<std::vector<RoutingEntry>, audio::AudioError> sweep(
      std::string_view mic_source) override {
    const bool first = calls_->list().empty();
    calls_->add(fmt::format("sweep {}", mic_source));
    return std::vector<RoutingEntry>{{first ? 10u : 11u, "Speakers"}};
  }
  std::expected<void, audio::AudioError> repoint_loopback() override {
    calls_->add("repoint");
    return std::unexpected(audio::AudioError::subprocess("pactl load-module failed"));
  }
  std::expected<std::optional<RoutingEntry>, audio::AudioError> route_stream(
      std::uint32_t stream, std::string_view mic_source) override {
    calls_->add(fmt::format("route {} {}", stream, mic_source));
    if (stream == 99) return std::nullopt;  // not found
    return RoutingEntry{stream, "Headset"};
  }
  void restore(const std::vector<RoutingEntry>& entries) override {
    std::string text = "restore";
    for (const auto& e : entries) text += fmt::format(" {}:{}", e.stream_id, e.previous_target);
    calls_->add(text);
  }
  std::expected<bool, audio::AudioError> restore_sink() override { return false; }

 private:
  std::shared_ptr<RerouteCalls> calls_;
};

// The device events of the topology hub reach the recording's supervisor:
// its notices and those of the live pipeline come out of the drain in the
// order each sent them, new streams and a new default output are rerouted,
// and stop restores the routing and releases the sink.
TEST_F(RecorderTest, TopologyEventsReachTheSupervisorAndNoticesAreDrained) {
  auto [hub_tx, hub_rx] = runtime::unbounded_channel<audio::DeviceEvent>();
  audio::TopologyHub hub(std::move(hub_rx));
  auto reroute_calls = std::make_shared<RerouteCalls>();
  std::optional<runtime::Sender<AudioNotice>> live_notices;
  auto cfg = config();
  cfg.topology_hub = &hub;
  cfg.output_reroute = std::make_unique<ScriptedReroute>(reroute_calls);
  cfg.start_live_pipeline = [&](LivePipelineConfig live) {
    live_notices = live.notices;
    return start_record_only_pipeline(std::move(live));
  };
  auto started = start_recorder(std::move(cfg));
  ASSERT_TRUE(started) << started.error().to_string();
  auto r = std::move(*started);
  EXPECT_EQ(r->manifest().aec_mode, records::AecMode::Disabled);  // headphones at start
  ASSERT_TRUE(live_notices);

  log::Capture logs;
  (void)live_notices->try_send(AudioNotice{SystemAudioLost{}});
  (void)hub_tx.try_send(audio::DeviceEvent{audio::DeadAirStarted{audio::CaptureTrack::Mic}});
  (void)hub_tx.try_send(audio::DeviceEvent{audio::SinkInputAdded{77}});
  (void)hub_tx.try_send(audio::DeviceEvent{audio::SinkInputAdded{99}});
  (void)live_notices->try_send(AudioNotice{SystemAudioRecovered{}});
  (void)hub_tx.try_send(audio::DeviceEvent{
      audio::DefaultOutputChanged{audio::DeviceKey{"speakers"}, audio::OutputClass::Speaker}});
  // The reroute waits for the supervisor's idle work, a second later.
  clock_.advance(std::chrono::seconds(2));
  (void)hub_tx.try_send(audio::DeviceEvent{audio::DefaultInputChanged{}});

  std::vector<AudioNotice> drained;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up &&
         (drained.size() < 3 || reroute_calls->list().size() < 5)) {
    for (auto& notice : drain_recorder_notices(*r)) drained.push_back(std::move(notice));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto position = [&](const AudioNotice& notice) {
    return std::find(drained.begin(), drained.end(), notice) - drained.begin();
  };
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_LT(position(AudioNotice{SystemAudioLost{}}),
            position(AudioNotice{SystemAudioRecovered{}}));
  EXPECT_LT(position(AudioNotice{MicDeadAir{}}), 3);
  EXPECT_TRUE(drain_recorder_notices(*r).empty());
  EXPECT_EQ(reroute_calls->list(),
            (std::vector<std::string>{"sweep mic-key", "route 77 mic-key", "route 99 mic-key",
                                      "repoint", "sweep mic-key"}));
  EXPECT_EQ(logs.count("output reroute: loopback repoint failed: subprocess: pactl load-module "
                       "failed"),
            1);
  EXPECT_TRUE(RecorderProbe::shared(*r).speakers_routed.load());

  hub_tx.reset();
  auto folder = stop_recorder(std::move(r), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(reroute_calls->list(),
            (std::vector<std::string>{"sweep mic-key", "route 77 mic-key", "route 99 mic-key",
                                      "repoint", "sweep mic-key",
                                      "restore 10:Speakers 77:Headset 11:Speakers", "released"}));
  // Loudspeakers were seen while recording: echo cancellation at finalize.
  EXPECT_EQ(on_disk().aec_mode, records::AecMode::Always);
}

TEST_F(RecorderTest, WithoutARerouteTheRerouteHooksDoNothing) {
  auto r = start();
  ASSERT_TRUE(r);
  auto hooks =
      make_supervisor_hooks(RecorderHookCells{.commands = RecorderProbe::capture_commands(*r),
                                              .shared = RecorderProbe::shared_cells(*r),
                                              .mic_change_tx = RecorderProbe::mic_change_tx(*r),
                                              .speech_env_min_seed = nullptr,
                                              .mic_switch_marker = nullptr,
                                              .flight_recorder = {},
                                              .start_instant = {},
                                              .level_store = {},
                                              .output_reroute = nullptr,
                                              .list_sources = {},
                                              .default_source = {}});
  log::Capture logs;
  hooks.reroute_output();
  hooks.route_stream(5);
  EXPECT_EQ(logs.count_containing("reroute"), 0);
  EXPECT_EQ(logs.count_containing("route new stream"), 0);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
}

TEST_F(RecorderTest, SleepLockLastsThroughPauseAndEndsWithStop) {
  FakePrograms programs;
  programs.add("systemd-inhibit", "exec cat\n");  // holds until its input ends
  auto r = start();
  ASSERT_TRUE(r);
  const system_sleep::SleepInhibitor* inhibitor = RecorderProbe::sleep_inhibitor(*r);
  ASSERT_TRUE(inhibitor && inhibitor->holding());
  const pid_t held = inhibitor->pid();
  ASSERT_TRUE(pause_recorder(*r));
  ASSERT_TRUE(resume_recorder(*r));
  EXPECT_EQ(RecorderProbe::sleep_inhibitor(*r)->pid(), held);
  EXPECT_EQ(::kill(held, 0), 0);
  ASSERT_TRUE(stop_recorder(std::move(r), true));
  // Killed and reaped: no such process, not even a zombie.
  EXPECT_EQ(::kill(held, 0), -1);
}

// The heartbeat thread watches the default output of an automatic
// recording that started on headphones.
TEST_F(RecorderTest, RoutingWatchSeesLoudspeakersAndFinalizeCancelsEcho) {
  int queries = 0;
  auto cfg = config();
  cfg.query_sink = [&]() -> std::expected<audio::DefaultSinkInfo, audio::AudioError> {
    // Start-up asks first, the heartbeat thread then.
    const bool first = queries++ == 0;
    return audio::DefaultSinkInfo{
        "sink", first ? "Headset" : "Laptop Speakers",
        first ? audio::OutputClass::Headphone : audio::OutputClass::Speaker};
  };
  log::Capture logs;
  auto started = start_recorder(std::move(cfg));
  ASSERT_TRUE(started) << started.error().to_string();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < give_up &&
         !RecorderProbe::shared(**started).speakers_routed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stop_recorder(std::move(*started), true));
  EXPECT_EQ(
      logs.count("routing flipped to speaker-class (Laptop Speakers) — AEC will run at finalize"),
      1);
  EXPECT_EQ(on_disk().aec_mode, records::AecMode::Always);
}

TEST_F(RecorderTest, DroppedRecorderStopsItsThreadsAndLeavesFilesAlone) {
  auto r = start();
  ASSERT_TRUE(r);
  const auto path = dir_.path() / "session" / "manifest.json";
  const std::string before = read_file(path);
  r.reset();
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "session" / "heartbeat"));
  EXPECT_TRUE(only_the_main_thread_is_left()) << threads_besides_the_late_joiner();
}

}  // namespace
}  // namespace tamsu::recording
