// What the live pipeline is fed against what the chunk files hold, on the
// capture engine and a private PipeWire server: pauses, resumes, a
// rotation and the stop, with the frames the live pipeline would get
// gathered by a stand-in pipeline.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/logging/capture.hpp"
#include "tamsu/recording/live_append_failures.hpp"
#include "tamsu/recording/manifest_repair.hpp"
#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/records/chunk_audio.hpp"
#include "tamsu/runtime/late_join.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/syncsafe/write_faults.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/testing/wait_until.hpp"
#include "two_tone_config.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

// One track's feed as a live stage takes it in: each frame's own samples
// by the chunk it was cut in, and how many frames did not begin where the
// one before them ended on the feed's count.
struct FedTrack {
  struct Chunk {
    std::uint64_t first_position = 0;  // the file position of its first frame
    std::vector<std::int16_t> samples;
  };
  std::map<std::uint32_t, Chunk> chunks;
  std::uint64_t fed = 0;
  std::size_t misplaced = 0;
  std::size_t not_written = 0;
};

// A live pipeline that only gathers the frames it is fed: a stop waits
// until capture lets go of the channels, a shutdown ends it at once, as
// the real pipeline's does (a recorder dropped after a failed step shuts it
// down while it still holds the channels' senders).
class GatheringPipeline final : public LivePipeline {
 public:
  GatheringPipeline(runtime::Receiver<CapturedFrame> mic, runtime::Receiver<CapturedFrame> system,
                    std::shared_ptr<FedTrack> mic_fed, std::shared_ptr<FedTrack> system_fed) {
    mic_ = std::thread(gather, std::move(mic), std::move(mic_fed), cancelled_);
    system_ = std::thread(gather, std::move(system), std::move(system_fed), cancelled_);
  }
  ~GatheringPipeline() override { shutdown(); }
  void stop() override {
    if (mic_.joinable()) mic_.join();
    if (system_.joinable()) system_.join();
  }
  void shutdown() override {
    cancelled_->store(true);
    stop();
  }

 private:
  static void gather(runtime::Receiver<CapturedFrame> frames, std::shared_ptr<FedTrack> fed,
                     std::shared_ptr<std::atomic<bool>> cancelled) {
    for (;;) {
      auto frame = frames.recv_timeout(20ms);
      if (!frame) {
        if (frame.error() == runtime::ErrorKind::timeout && !cancelled->load()) continue;
        return;
      }
      if (frame->track_offset != fed->fed) ++fed->misplaced;
      if (!frame->written) ++fed->not_written;
      fed->fed += frame->length;
      auto [chunk, first] = fed->chunks.try_emplace(frame->chunk_index);
      if (first) chunk->second.first_position = frame->file_position;
      chunk->second.samples.insert(chunk->second.samples.end(), frame->samples.begin(),
                                   frame->samples.begin() + frame->length);
    }
  }
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::thread mic_;
  std::thread system_;
};

// Whether the live feed of one track is what its chunk files hold: each
// chunk's frames are its file's samples in order, after the silence the
// file may start with to place its first frame on the recording's time
// line (which the live pipeline places by the frames' stamps), with
// nothing more and nothing left out.
void expect_fed_as_recorded(const FedTrack& fed, const std::filesystem::path& folder,
                            const records::SessionManifest& manifest, bool mic) {
  std::uint64_t in_files = 0;
  for (const auto& chunk : manifest.chunks) {
    SCOPED_TRACE(chunk.index);
    auto track = sealfile::testing::read_session_track(
        folder / (mic ? chunk.mic_wav_relative : chunk.system_wav_relative));
    ASSERT_TRUE(track) << track.error();
    const std::vector<std::int16_t>& file = track->samples;
    in_files += file.size();
    const auto found = fed.chunks.find(chunk.index);
    ASSERT_NE(found, fed.chunks.end());
    const auto lead = static_cast<std::ptrdiff_t>(found->second.first_position);
    const std::vector<std::int16_t>& samples = found->second.samples;
    ASSERT_LE(static_cast<std::size_t>(lead), file.size());
    EXPECT_TRUE(std::all_of(file.begin(), file.begin() + lead, [](auto s) { return s == 0; }));
    EXPECT_EQ(samples.size(), file.size() - static_cast<std::size_t>(lead))
        << "fed minus recorded: "
        << static_cast<std::int64_t>(samples.size()) -
               static_cast<std::int64_t>(file.size() - static_cast<std::size_t>(lead));
    const std::size_t common =
        std::min(samples.size(), file.size() - static_cast<std::size_t>(lead));
    EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(common),
                           file.begin() + lead));
  }
  EXPECT_EQ(fed.chunks.size(), manifest.chunks.size());
  EXPECT_GT(in_files, 8000u);
  EXPECT_EQ(fed.misplaced, 0u);
  EXPECT_EQ(fed.not_written, 0u);
}

// A recording on the private server's fake microphone and the speakers'
// monitor whose live feed is gathered; chunks are rotated only when a test
// asks.
struct FedRecording {
  explicit FedRecording(const std::filesystem::path& session) : config(two_tone_config(session)) {
    config.chunk_interval = 1s;
    config.start_live_pipeline = [mic = mic_fed, system = system_fed](LivePipelineConfig live) {
      return std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError>(
          std::make_unique<GatheringPipeline>(std::move(live.mic_frames),
                                              std::move(live.system_frames), mic, system));
    };
  }

  // The stopped recording's chunks: each closed, its length what its
  // files hold, and the live feed of both tracks what the files hold. The
  // samples of all chunks.
  //
  // A close capture did not answer within its limit (a loaded machine can
  // hold the capture thread that long) enters what the files held at that
  // moment, and capture finishes them after: then the files hold at least
  // the manifest's length, and finalization's re-measure makes it theirs.
  std::uint64_t expect_whole(const std::filesystem::path& folder, std::size_t chunks) const {
    std::uint64_t samples = 0;
    EXPECT_FALSE(std::filesystem::exists(folder / "heartbeat"));
    auto loaded = load_session_manifest(folder);
    EXPECT_TRUE(loaded);
    if (!loaded) return 0;
    EXPECT_EQ(loaded->manifest.chunks.size(), chunks);
    const int unanswered = logs.count_containing("closing the chunk's files: ");
    for (const auto& chunk : loaded->manifest.chunks) {
      SCOPED_TRACE(chunk.index);
      EXPECT_TRUE(chunk.ended_at_unix_seconds);
      const std::optional<std::uint64_t> held = records::wav_sample_count(folder, chunk);
      if (unanswered == 0) {
        EXPECT_EQ(chunk.audio_samples, held);
      } else {
        EXPECT_LE(chunk.audio_samples.value_or(0), held.value_or(0))
            << unanswered << " closes unanswered";
      }
      samples += chunk.audio_samples.value_or(0);
    }
    if (unanswered != 0) {
      auto measured = load_session_manifest(folder);
      EXPECT_TRUE(measured);
      if (!measured) return samples;
      EXPECT_TRUE(refresh_chunk_sample_counts(*measured));
      for (const auto& chunk : measured->manifest.chunks) {
        SCOPED_TRACE(chunk.index);
        EXPECT_EQ(chunk.audio_samples, records::wav_sample_count(folder, chunk));
      }
    }
    for (const bool mic : {true, false}) {
      SCOPED_TRACE(mic ? "mic" : "system");
      expect_fed_as_recorded(mic ? *mic_fed : *system_fed, folder, loaded->manifest, mic);
    }
    return samples;
  }

  // The recorder's records while the recording lives.
  tamsu::log::Capture logs;
  std::shared_ptr<FedTrack> mic_fed = std::make_shared<FedTrack>();
  std::shared_ptr<FedTrack> system_fed = std::make_shared<FedTrack>();
  RecorderConfig config;
};

// The two tones playing, and a fed recording of them to start.
class LiveFeedTest : public PipeWireTest {
 protected:
  void SetUp() override {
    PipeWireTest::SetUp();
    if (HasFatalFailure()) return;
    tones_.emplace(harness(), 440, 1000);
    ASSERT_TRUE(tones_->ok());
    std::this_thread::sleep_for(300ms);
    recording_.emplace(dir_.path() / "session");
  }

  // A case that returned early (a failed step) may have left a capture
  // writer held up by the disk finishing the files by itself: it goes
  // before the folder and the log capture it writes into.
  void TearDown() override {
    EXPECT_TRUE(
        tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 60s))
        << runtime::threads_awaiting_join() << " threads still running";
    PipeWireTest::TearDown();
  }

  std::unique_ptr<Recorder> start() {
    auto recorder = start_recorder(std::move(recording_->config));
    EXPECT_TRUE(recorder) << recorder.error().to_string();
    return recorder ? std::move(*recorder) : nullptr;
  }

  std::optional<tamsu::testing::TwoTones> tones_;
  tamsu::testing::TempDir dir_{"tamsu-live-feed"};
  std::optional<FedRecording> recording_;
};

// Five pauses, a rotation and a stop: the live feed of each track is the
// samples its files hold, in their order, and each frame's place on the
// feed is the count of samples fed before it, so the live lines' times
// stay those of the recorded audio.
TEST_F(LiveFeedTest, AfterPausesTheLiveFeedHoldsExactlyTheSamplesOfTheFiles) {
  auto recorder = start();
  ASSERT_TRUE(recorder);
  constexpr int kPauses = 5;
  for (int pause = 0; pause < kPauses; ++pause) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(pause_recorder(*recorder));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(resume_recorder(*recorder));
  }
  std::this_thread::sleep_for(1100ms);
  auto rotated = testing::RecorderProbe::rotate_and_wait(*recorder);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_TRUE(*rotated);
  std::this_thread::sleep_for(400ms);
  auto folder = stop_recorder(std::move(recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_GT(recording_->expect_whole(*folder, kPauses + 2), 16000u * 3);
}

// Pause and resume pressed as fast as the commands answer, twenty times,
// then a stop while paused: every chunk is closed with what its files
// hold, none is lost, and the live feed is still the files' samples.
TEST_F(LiveFeedTest, PausesPressedFastAndAStopWhilePausedLeaveEveryChunkWhole) {
  auto recorder = start();
  ASSERT_TRUE(recorder);
  std::this_thread::sleep_for(300ms);
  constexpr int kPauses = 20;
  for (int pause = 0; pause < kPauses; ++pause) {
    ASSERT_TRUE(pause_recorder(*recorder));
    ASSERT_TRUE(resume_recorder(*recorder));
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(pause_recorder(*recorder));
  auto folder = stop_recorder(std::move(recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  recording_->expect_whole(*folder, kPauses + 1);
}

// A pause whose close capture cannot answer in time (the writer is held in
// a write of the tracks): the chunk's frames that capture writes once the
// disk answers again still reach the live feed, as they reach the files.
TEST_F(LiveFeedTest, APauseWhoseCloseTheDiskHoldsUpStillFeedsTheChunksLastFrames) {
  const std::filesystem::path session = dir_.path() / "session";
  auto recorder = start();
  ASSERT_TRUE(recorder);
  std::this_thread::sleep_for(800ms);
  {
    syncsafe::testing::AppendFaults disk(session, {"mic.wav", "system.wav"});
    disk.stall_for(10s);
    ASSERT_TRUE(disk.wait_for_stalled_write(10s));
    ASSERT_TRUE(pause_recorder(*recorder));
    ASSERT_EQ(recording_->logs.count_containing("closing the chunk's files: "), 1)
        << "the close was answered in time: nothing held it up";
    disk.release();
  }
  std::this_thread::sleep_for(300ms);
  auto resumed = resume_recorder(*recorder);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  std::this_thread::sleep_for(600ms);
  auto folder = stop_recorder(std::move(recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  recording_->expect_whole(*folder, 2);
}

// A stop whose close capture cannot answer in time (the writer is held in
// a write of the tracks until the stop is under way): the live pipeline is
// let go without its last lines then, and what its feed lacks of the files
// is counted as a hole in the live transcript, so the transcript is never
// promoted without it.
TEST_F(LiveFeedTest, AStopWhoseCloseTheDiskHoldsUpCountsTheLiveFeedsLostEndAsAHole) {
  const std::filesystem::path session = dir_.path() / "session";
  auto recorder = start();
  ASSERT_TRUE(recorder);
  std::this_thread::sleep_for(800ms);
  std::optional<std::filesystem::path> folder;
  {
    syncsafe::testing::AppendFaults disk(session, {"mic.wav", "system.wav"});
    disk.stall_for(10s);
    ASSERT_TRUE(disk.wait_for_stalled_write(10s));
    std::thread releasing([&] {
      std::this_thread::sleep_for(1500ms);
      disk.release();
    });
    auto stopped = stop_recorder(std::move(recorder), true);
    releasing.join();
    // The writer the stop let go of finishes the files once the disk
    // answers, before the faults are taken away.
    EXPECT_TRUE(
        tamsu::testing::wait_until([] { return runtime::threads_awaiting_join() == 0; }, 10s));
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    folder = *stopped;
  }
  ASSERT_EQ(recording_->logs.count_containing("closing the chunk's files: "), 1)
      << "the close was answered in time: nothing held it up";
  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(refresh_chunk_sample_counts(*loaded));
  ASSERT_EQ(loaded->manifest.chunks.size(), 1u);
  const std::uint64_t held =
      records::wav_sample_count(*folder, loaded->manifest.chunks.front()).value_or(0);
  EXPECT_GT(held, 16000u);
  EXPECT_GE(live_append_failures(loaded->manifest), 1u);
}

// A stop asked while capture is still switching to the next chunk: the
// switch is given up or entered, and the chunks hold the recording from
// its start to the stop, each closed with what its files hold.
TEST_F(LiveFeedTest, AStopWhileAChunkRotatesLosesNothing) {
  auto recorder = start();
  ASSERT_TRUE(recorder);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1100ms);
  auto asked = rotate_chunk(*recorder);
  ASSERT_TRUE(asked) << asked.error().to_string();
  ASSERT_TRUE(testing::RecorderProbe::rotation_pending(*recorder));
  const auto stopping = std::chrono::steady_clock::now();
  auto folder = stop_recorder(std::move(recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();
  const std::size_t entered = load_session_manifest(*folder)->manifest.chunks.size();
  EXPECT_TRUE(entered == 1 || entered == 2) << entered;
  const std::uint64_t samples = recording_->expect_whole(*folder, entered);
  const double recorded = static_cast<double>(samples) / 16000.0;
  EXPECT_GT(recorded, std::chrono::duration<double>(stopping - started).count() - 0.05);
}

}  // namespace
}  // namespace tamsu::recording
