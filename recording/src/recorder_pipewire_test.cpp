// The recorder on the capture engine and a private PipeWire server.
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "tamsu/audio/source.hpp"
#include "tamsu/recording/recorder.hpp"
#include "tamsu/sealfile/testing/session_track.hpp"
#include "tamsu/testing/pipewire_harness.hpp"
#include "tamsu/testing/temp_dir.hpp"

namespace tamsu::recording {
namespace {

using namespace std::chrono_literals;
using tamsu::testing::PipeWireTest;

double tone_power(const std::vector<std::int16_t>& samples, double frequency) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 16000.0);
  double s1 = 0;
  double s2 = 0;
  for (const std::int16_t sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

std::uint32_t source_id(const std::string& key) {
  auto sources = audio::snapshot_pipewire_graph();
  EXPECT_TRUE(sources);
  for (const auto& source : sources.value_or(std::vector<audio::AudioSource>{})) {
    if (source.key == key) return source.id;
  }
  ADD_FAILURE() << key << " is not among the sources";
  return 0;
}

TEST_F(PipeWireTest, RecordsTwoChunksWithBothTracksAcrossARotation) {
  auto mic = harness().add_fake_microphone("t_mic");
  ASSERT_TRUE(mic) << mic.error();
  auto out = harness().load_null_sink("t_out", "Speakers");
  ASSERT_TRUE(out) << out.error();
  auto mic_player = harness().play("t_mic_sink", harness().tone_wav(30, 440));
  auto out_player = harness().play("t_out", harness().tone_wav(30, 1000));
  ASSERT_TRUE(mic_player && out_player);
  std::this_thread::sleep_for(300ms);

  tamsu::testing::TempDir dir("tamsu-recorder-pw");
  RecorderConfig config;
  config.session_dir = dir.path() / "session";
  config.session_id = "pw-1";
  config.mic_source_key = "t_mic";
  config.mic_source_id = source_id("t_mic");
  config.system_source_id = source_id("t_out.monitor");
  config.capture_main = pipewire_capture_main();
  config.chunk_interval = 2s;
  auto recorder = start_recorder(std::move(config));
  ASSERT_TRUE(recorder) << recorder.error().to_string();
  std::this_thread::sleep_for(3s);
  auto rotated = rotate_chunk(**recorder);
  ASSERT_TRUE(rotated) << rotated.error().to_string();
  EXPECT_TRUE(*rotated);
  std::this_thread::sleep_for(1s);
  auto folder = stop_recorder(std::move(*recorder), true);
  ASSERT_TRUE(folder) << folder.error().to_string();

  auto loaded = load_session_manifest(*folder);
  ASSERT_TRUE(loaded);
  const auto& chunks = loaded->manifest.chunks;
  ASSERT_EQ(chunks.size(), 2u);
  for (const auto& chunk : chunks) {
    SCOPED_TRACE(chunk.index);
    EXPECT_GT(chunk.mic_samples.value_or(0), 8000u);
    EXPECT_GT(chunk.system_samples.value_or(0), 8000u);
    auto mic_track = sealfile::testing::read_session_track(*folder / chunk.mic_wav_relative);
    auto system_track = sealfile::testing::read_session_track(*folder / chunk.system_wav_relative);
    ASSERT_TRUE(mic_track && system_track);
    EXPECT_GT(tone_power(mic_track->samples, 440), 100 * tone_power(mic_track->samples, 1000));
    EXPECT_GT(tone_power(system_track->samples, 1000),
              100 * tone_power(system_track->samples, 440));
  }
  EXPECT_FALSE(std::filesystem::exists(*folder / "heartbeat"));
  mic_player->kill();
  out_player->kill();
  (void)harness().unload_module(mic->source_module);
  (void)harness().unload_module(mic->sink_module);
  (void)harness().unload_module(*out);
}

}  // namespace
}  // namespace tamsu::recording
