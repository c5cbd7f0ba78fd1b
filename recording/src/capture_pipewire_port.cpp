// The capture engine's PipeWire loop as the recorder runs it.
#include "tamsu/recording/capture_port.hpp"

namespace tamsu::recording {

CaptureThreadMain pipewire_capture_main() {
  return [](CaptureParams params) -> std::expected<void, RecordingError> {
    auto result = audio::capture_thread_main(std::move(params));
    if (!result) return std::unexpected(RecordingError::audio_engine(result.error()));
    return {};
  };
}

}  // namespace tamsu::recording
