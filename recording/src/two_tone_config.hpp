// For the recorder's tests on the private PipeWire server: a recording on
// the server's fake microphone and the speakers' monitor (the two tones of
// tamsu::testing::TwoTones), its chunks rotated every 2 s.
#pragma once

#include <chrono>
#include <filesystem>

#include "tamsu/recording/recorder.hpp"
#include "tamsu/testing/pipewire_harness.hpp"

namespace tamsu::recording {

inline RecorderConfig two_tone_config(const std::filesystem::path& session) {
  RecorderConfig config;
  config.session_dir = session;
  config.session_id = session.filename().string();
  config.mic_source_key = "t_mic";
  config.mic_source_id = tamsu::testing::source_id("t_mic");
  config.system_source_id = tamsu::testing::source_id("t_out.monitor");
  config.capture_main = pipewire_capture_main();
  config.chunk_interval = std::chrono::seconds(2);
  return config;
}

}  // namespace tamsu::recording
