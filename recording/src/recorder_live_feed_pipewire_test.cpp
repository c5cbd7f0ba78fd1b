// What the live pipeline is fed against what the chunk files hold, on the
// capture engine and a private PipeWire server: pauses, resumes, a
// rotation and the stop, with the frames the live pipeline would get
// gathered by a stand-in pipeline.
#include <algorithm>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamsu/recording/manifest_store.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/recording/testing/recorder_probe.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;
using tamsu::testing::source_id;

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

// A live pipeline that only gathers the frames it is fed, until capture
// lets go of the channels.
class GatheringPipeline final : public LivePipeline {
 public:
  GatheringPipeline(runtime::Receiver<CapturedFrame> mic, runtime::Receiver<CapturedFrame> system,
                    std::shared_ptr<FedTrack> mic_fed, std::shared_ptr<FedTrack> system_fed) {
    mic_ = std::thread(gather, std::move(mic), std::move(mic_fed));
    system_ = std::thread(gather, std::move(system), std::move(system_fed));
  }
  ~GatheringPipeline() override { stop(); }
  void stop() override {
    if (mic_.joinable()) mic_.join();
    if (system_.joinable()) system_.join();
  }
  void shutdown() override { stop(); }

 private:
  static void gather(runtime::Receiver<CapturedFrame> frames, std::shared_ptr<FedTrack> fed) {
    for (;;) {
      auto frame = frames.recv_blocking();
      if (!frame) return;
      if (frame->track_offset != fed->fed) ++fed->misplaced;
      if (!frame->written) ++fed->not_written;
      fed->fed += frame->length;
      auto [chunk, first] = fed->chunks.try_emplace(frame->chunk_index);
      if (first) chunk->second.first_position = frame->file_position;
      chunk->second.samples.insert(chunk->second.samples.end(), frame->samples.begin(),
                                   frame->samples.begin() + frame->length);
    }
  }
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
    const std::size_t common = std::min(samples.size(), file.size() - static_cast<std::size_t>(lead));
    EXPECT_TRUE(std::equal(samples.begin(),
                           samples.begin() + static_cast<std::ptrdiff_t>(common),
                           file.begin() + lead));
  }
  EXPECT_EQ(fed.chunks.size(), manifest.chunks.size());
  EXPECT_GT(in_files, 8000u * manifest.chunks.size() / 2);
  EXPECT_EQ(fed.misplaced, 0u);
  EXPECT_EQ(fed.not_written, 0u);
}

// Five pauses, a rotation and a stop: the live feed of each track is the
// samples its files hold, in their order, and each frame's place on the
// feed is the count of samples fed before it, so the live lines' times
// stay those of the recorded audio.
TEST_F(PipeWireTest, AfterPausesTheLiveFeedHoldsExactlyTheSamplesOfTheFiles) {
  tamsu::testing::TwoTones tones(harness(), 440, 1000);
  ASSERT_TRUE(tones.ok());
  std::this_thread::sleep_for(300ms);
  tamsu::testing::TempDir dir("tamsu-live-feed");
  auto mic_fed = std::make_shared<FedTrack>();
  auto system_fed = std::make_shared<FedTrack>();
  RecorderConfig config;
  config.session_dir = dir.path() / "session";
  config.session_id = "live-feed";
  config.mic_source_key = "t_mic";
  config.mic_source_id = source_id("t_mic");
  config.system_source_id = source_id("t_out.monitor");
  config.capture_main = pipewire_capture_main();
  // Rotated only when the test asks.
  config.chunk_interval = 1s;
  config.start_live_pipeline = [&](LivePipelineConfig live) {
    return std::expected<std::unique_ptr<LivePipeline>, syncsafe::IoError>(
        std::make_unique<GatheringPipeline>(std::move(live.mic_frames),
                                            std::move(live.system_frames), mic_fed, system_fed));
  };
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  constexpr int kPauses = 5;
  for (int pause = 0; pause < kPauses; ++pause) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(pause_recorder(**recorder));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(resume_recorder(**recorder));
  }
  std::this_thread::sleep_for(1100ms);
  auto rotated = testing::RecorderProbe::rotate_and_wait(**recorder);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_TRUE(*rotated);
  std::this_thread::sleep_for(400ms);
  auto folder = stop_recorder(std::move(*recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();

  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->manifest.chunks.size(), std::size_t{kPauses + 2});
  for (const bool mic : {true, false}) {
    SCOPED_TRACE(mic ? "mic" : "system");
    expect_fed_as_recorded(mic ? *mic_fed : *system_fed, *folder, loaded->manifest, mic);
  }
}

}  // namespace
}  // namespace tamsu::recording
