// What the recorder needs of the capture loop, and nothing more: the
// commands it queues, the open-chunk request with its bounded wait, the
// ready handshake and the per-track counters of the open chunk. The capture
// engine's own loop sits behind CaptureCommands; tests drive a generator
// loop through the same interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/capture.hpp"
#include "tamsu/audio/device_event.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::recording {

// The per-track counters of the open chunk, the frames for the live
// pipeline and their sender are the capture engine's own.
using audio::CapturedFrame;
using audio::FrameSender;
using audio::TrackChunkCounters;

// How long the recorder waits for the capture loop to open a chunk.
inline constexpr std::chrono::seconds kOpenChunkLimit{10};

// The capture loop's command queue. Every call queues a command and wakes
// the loop; only request_open_chunk waits for an answer. A queue that can
// no longer be used fails with "control channel closed".
class CaptureCommands {
 public:
  virtual ~CaptureCommands() = default;
  // Fails with "capture loop did not open chunk {} within {}s" or "capture
  // loop dropped the request to open chunk {}", or the loop's own error.
  [[nodiscard]] virtual std::expected<void, audio::AudioError> request_open_chunk(
      std::uint32_t index, const std::filesystem::path& mic_wav,
      const std::filesystem::path& system_wav) = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> close_chunk() = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> stop() = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> set_mic_tap(
      std::optional<FrameSender> tap) = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> set_system_tap(
      std::optional<FrameSender> tap) = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> switch_mic(
      const audio::AudioSource& source) = 0;
  [[nodiscard]] virtual std::expected<void, audio::AudioError> reopen_system() = 0;
  // The loop writes zeros for the microphone while muted, whatever the
  // device delivers: the second guard behind the sound server's mute.
  [[nodiscard]] virtual std::expected<void, audio::AudioError> set_mic_muted(bool muted) = 0;
};

// The loop's one message once its streams run.
struct CaptureReady {
  std::shared_ptr<CaptureCommands> commands;
  // True while the microphone is captured through the system's voice
  // processing; the loop sets it.
  std::shared_ptr<std::atomic<bool>> mic_voice_processed;
};

// What the capture thread is started with.
struct CaptureThreadArgs {
  runtime::Sender<CaptureReady> ready;
  runtime::Sender<audio::DeviceEvent> device_events;
  std::shared_ptr<TrackChunkCounters> mic_counters;
  std::shared_ptr<TrackChunkCounters> system_counters;
  // The flag the loop hands back on ready; shared with the supervisor.
  std::shared_ptr<std::atomic<bool>> mic_voice_processed;
  std::uint32_t mic_node = 0;
  std::uint32_t system_node = 0;
  std::uint32_t sample_rate = 16000;
  bool aec_auto = true;
};

// The capture thread's body: success after Stop, or why capture could not be
// set up or failed. Returning before sending CaptureReady fails start-up.
using CaptureThreadMain = std::function<std::expected<void, RecordingError>(CaptureThreadArgs)>;

// The capture engine's PipeWire loop behind this interface.
CaptureThreadMain pipewire_capture_main();

}  // namespace tamsu::recording
