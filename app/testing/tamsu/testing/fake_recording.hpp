// For tests: the shared objects of the recording commands registered in a
// shell, with a recorder that runs the fake capture loop (no sound server)
// in a sealed temporary profile. `begin_recording` through this shell starts
// a real recorder.
//
//   FakeRecording rec;   // declared before the shell, so it outlives it
//   rec.install(shell);
//   rec.adjust = [](recording::RecorderConfig& c) { c.set_node_mute = ...; };
//   begin_recording(shell, request);
//
// Consumers link tamsu_recording and tamsu_sealfile_testing and include
// recording/testing.
#pragma once

#include <functional>
#include <memory>

#include "tamsu/app/recording/recording_control.hpp"
#include "tamsu/app/recording/sleep_target.hpp"
#include "tamsu/app/shell_port.hpp"
#include "tamsu/profile/app_state.hpp"
#include "tamsu/recording/testing/fake_capture.hpp"
#include "tamsu/sealfile/testing/sealed_profile.hpp"
#include "tamsu/testing/fake_clock.hpp"

namespace tamsu::app::testing {

// A recorder configuration for `start` on the fake capture loop: mic 41's
// key "mic-key", system source 42, a headset as the default output, and a
// sound server that accepts every volume and mute change.
inline recording::RecorderConfig fake_recorder_config(
    const CaptureStart& start, std::shared_ptr<recording::testing::FakeCaptureState> capture,
    const common::Clock& clock) {
  recording::RecorderConfig c;
  c.session_dir = start.session_dir;
  c.session_id = start.session_id;
  c.mic_source_key = "mic-key";
  c.mic_source_id = start.request->mic_source_id;
  c.system_source_id = 42;
  c.capture_main = recording::testing::fake_capture_main(std::move(capture));
  c.query_sink = []() -> std::expected<audio::DefaultSinkInfo, audio::AudioError> {
    return audio::DefaultSinkInfo{"sink", "Headset", audio::OutputClass::Headphone};
  };
  c.get_node_volume = [](std::uint32_t) -> std::optional<float> { return 1.0f; };
  c.set_node_volume = [](std::uint32_t, float) { return true; };
  c.restore_node_volume = [](std::uint32_t, float) { return true; };
  c.set_node_mute = [](std::uint32_t, bool) { return true; };
  c.clock = &clock;
  return c;
}

class FakeRecording {
 public:
  FakeRecording() {
    profile::AppState::Options options;
    options.profile_dir = profile.root();
    options.host_name = "test-host";
    options.clock = &clock;
    state = std::make_shared<profile::AppState>(std::move(options));
    services->clock = &clock;
    services->start_capture = [this](const CaptureStart& start) { return start_fake(start); };
    services->pin_session_key =
        [](const std::filesystem::path&) -> std::unique_ptr<recording::KeyPin> {
      return std::make_unique<Pin>();
    };
  }

  void install(ShellPort& shell) {
    shell.states().manage(state);
    shell.states().manage(handle);
    shell.states().manage(services);
    shell.states().manage(std::make_shared<ClockStyle>());
  }

  recording::Recorder& recorder() { return *handle->slot()->recorder; }

  // A start as the interface asks it, from mic 41, for tests of the
  // subsystems that watch or stop a recording.
  std::expected<records::RecordingSnapshot, AppError> begin(
      ShellPort& shell, std::optional<std::string> session_id = std::nullopt) {
    StartRequest request;
    request.mic_source_id = 41;
    request.session_id = std::move(session_id);
    return begin_recording(shell, request);
  }
  // The stop command's stop; the folder, or why there was none.
  std::expected<std::string, AppError> stop(ShellPort& shell) {
    return stop_or_cancel(shell, *handle, FinishMode::Stop);
  }
  // The stop a session's deletion asks for.
  static std::expected<void, AppError> stop_session(ShellPort& shell, std::string_view session_id) {
    return stop_recording_of(shell, session_id);
  }
  // The recording as the sleep watch drives it.
  static std::unique_ptr<desktop::SleepWatchTarget> sleep_target(ShellPort& shell) {
    return recording_sleep_target(shell);
  }

  sealfile::testing::SealedProfile profile;
  common::FakeClock clock;
  std::shared_ptr<recording::testing::FakeCaptureState> capture =
      std::make_shared<recording::testing::FakeCaptureState>();
  std::shared_ptr<profile::AppState> state;
  std::shared_ptr<recording::ActiveRecordingHandle> handle =
      std::make_shared<recording::ActiveRecordingHandle>();
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  // Changes the recorder's configuration before each start.
  std::function<void(recording::RecorderConfig&)> adjust;
  // The requests the starts got, in order.
  std::vector<StartRequest> requests;

 private:
  struct Pin final : recording::KeyPin {};

  std::expected<StartedRecorder, AppError> start_fake(const CaptureStart& start) {
    requests.push_back(*start.request);
    recording::RecorderConfig c = fake_recorder_config(start, capture, clock);
    if (adjust) adjust(c);
    auto recorder = recording::start_recorder(std::move(c));
    if (!recorder) return std::unexpected(recording_error_to_app_error(recorder.error()));
    return StartedRecorder{std::move(*recorder), "off", {}};
  }
};

}  // namespace tamsu::app::testing
