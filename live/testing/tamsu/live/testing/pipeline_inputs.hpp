// The inputs of a pipeline as the recorder hands them, with the caller's
// ends of every channel. For the pipeline's tests and for the tests and
// benchmarks above that run a pipeline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tamsu/live/live_pipeline.hpp"

namespace tamsu::live::testing {

// A pipeline's inputs as the recorder would hand them, with the test's ends.
struct PipelineInputs {
  recording::LivePipelineConfig config;
  // The three senders are optional so that close_capture can destroy them while the struct lives
  // on. send_frames dereferences mic and system unchecked, so it must not be called after that.
  std::optional<runtime::Sender<recording::CapturedFrame>> mic;
  std::optional<runtime::Sender<recording::CapturedFrame>> system;
  std::optional<runtime::Sender<recording::MicChange>> changes;
  runtime::Receiver<recording::LiveEvent> events;
  runtime::Receiver<audio::DeviceEvent> device_events;

  // The receivers start from nullptr only until the body moves the real ends in.
  explicit PipelineInputs(const std::filesystem::path& dir)
      : events(nullptr), device_events(nullptr) {
    auto [mic_tx, mic_rx] = runtime::unbounded_channel<recording::CapturedFrame>();
    auto [sys_tx, sys_rx] = runtime::unbounded_channel<recording::CapturedFrame>();
    auto [change_tx, change_rx] = runtime::unbounded_channel<recording::MicChange>();
    // The only bounded channel here: at most 4096 events wait in it undrained.
    auto [live_tx, live_rx] = runtime::bounded_channel<recording::LiveEvent>(4096);
    auto [device_tx, device_rx] = runtime::unbounded_channel<audio::DeviceEvent>();
    mic = std::move(mic_tx);
    system = std::move(sys_tx);
    changes = std::move(change_tx);
    events = std::move(live_rx);
    device_events = std::move(device_rx);
    config.device_events = std::move(device_tx);
    // The receiving end is a temporary that dies with this statement, so a test cannot read the
    // notices.
    config.notices = runtime::unbounded_channel<recording::AudioNotice>().first;
    config.transcript_path = dir / "live_transcript.jsonl";
    config.mic_key = "mic";
    // Taken when the inputs are built, so time spent before a pipeline starts counts too.
    config.start_instant = std::chrono::steady_clock::now();
    config.mic_frames = std::move(mic_rx);
    config.system_frames = std::move(sys_rx);
    config.live_events = std::move(live_tx);
    config.speech_env_min_seed = std::make_shared<std::atomic<float>>(0.02f);
    config.mic_changes = std::move(change_rx);
    config.shared = std::make_shared<recording::SupervisorShared>();
    // The volume calls keep no state: after a set to 0.8, which reports success, a get still gives
    // 0.5.
    config.get_node_volume = [](std::uint32_t) { return std::optional<float>(0.5f); };
    config.set_node_volume = [](std::uint32_t, float) { return true; };
  }

  // Sends without pacing and drops the send results: a count of 3 puts three frames on each of the
  // two channels, and zero or less sends none.
  void send_frames(int count, std::int16_t level) {
    for (int i = 0; i < count; ++i) {
      recording::CapturedFrame frame;
      frame.samples.fill(level);
      (void)mic->try_send(frame);
      (void)system->try_send(frame);
    }
  }
  void close_capture() {
    mic.reset();
    system.reset();
    changes.reset();
  }
  // Every event until the channel closes, `count` events came, or `limit`
  // passes.
  std::vector<recording::LiveEvent> drain(std::chrono::milliseconds limit,
                                          std::size_t count = SIZE_MAX) {
    std::vector<recording::LiveEvent> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && out.size() < count) {
      // The deadline is checked only between waits, so a limit of 120 ms can end near 150.
      auto event = events.recv_timeout(std::chrono::milliseconds(50));
      if (event) {
        out.push_back(std::move(*event));
      } else if (event.error().kind == runtime::ErrorKind::closed) {
        // Other errors, such as a timeout, just go round again.
        break;
      }
    }
    // May be empty; events beyond `count` stay queued for the next call.
    return out;
  }
};

}  // namespace tamsu::live::testing
