// The capture engine's PipeWire loop as the recorder drives it.
#include <thread>
#include <utility>

#include "tamsu/recording/capture_port.hpp"
#include "tamsu/runtime/thread_pool.hpp"

namespace tamsu::recording {
namespace {

using audio::CaptureCommand;

class PipeWireCaptureCommands final : public CaptureCommands {
 public:
  explicit PipeWireCaptureCommands(audio::CaptureCommandSender sender)
      : sender_(std::move(sender)) {}

  std::expected<void, audio::AudioError> request_open_chunk(
      std::uint32_t index, const std::filesystem::path& mic_wav,
      const std::filesystem::path& system_wav) override {
    return audio::request_open_chunk(sender_, index, mic_wav, system_wav);
  }
  std::expected<void, audio::AudioError> close_chunk() override {
    return audio::request_close_chunk(sender_);
  }
  std::expected<void, audio::AudioError> stop() override { return send({CaptureCommand::Stop{}}); }
  std::expected<void, audio::AudioError> set_mic_tap(std::optional<FrameSender> tap) override {
    return send({CaptureCommand::SetMicFrames{std::move(tap)}});
  }
  std::expected<void, audio::AudioError> set_system_tap(std::optional<FrameSender> tap) override {
    return send({CaptureCommand::SetSystemFrames{std::move(tap)}});
  }
  std::expected<void, audio::AudioError> switch_mic(const audio::AudioSource& source) override {
    return send({CaptureCommand::SwitchMic{source}});
  }
  std::expected<void, audio::AudioError> reopen_system() override {
    return send({CaptureCommand::ReopenSystem{}});
  }
  std::expected<void, audio::AudioError> set_mic_muted(bool muted) override {
    return send({CaptureCommand::SetMicMuted{muted}});
  }

 private:
  std::expected<void, audio::AudioError> send(CaptureCommand command) {
    return audio::send_capture_command(sender_, std::move(command));
  }
  audio::CaptureCommandSender sender_;
};

}  // namespace

CaptureThreadMain pipewire_capture_main() {
  return [](CaptureThreadArgs args) -> std::expected<void, RecordingError> {
    auto [ready_tx, ready_rx] = runtime::unbounded_channel<audio::CaptureReady>();
    // Hands the loop's ready message on in the recorder's form; ends when
    // the loop has sent it or has ended without it.
    std::thread forward([ready_rx = std::move(ready_rx), out = std::move(args.ready)]() mutable {
      runtime::set_current_thread_name("capture-ready");
      auto ready = ready_rx.recv_blocking();
      if (!ready) return;
      (void)out.try_send(
          CaptureReady{std::make_shared<PipeWireCaptureCommands>(std::move(ready->commands)),
                       std::move(ready->mic_voice_processed)});
    });
    auto result =
        audio::capture_thread_main(audio::CaptureParams{.ready = std::move(ready_tx),
                                                        .events = args.device_events,
                                                        .mic_counters = args.mic_counters,
                                                        .system_counters = args.system_counters,
                                                        .mic_source_id = args.mic_node,
                                                        .system_source_id = args.system_node,
                                                        .sample_rate = args.sample_rate,
                                                        .aec_override_auto = args.aec_auto});
    forward.join();
    if (!result) return std::unexpected(RecordingError::audio_engine(result.error()));
    return {};
  };
}

}  // namespace tamsu::recording
