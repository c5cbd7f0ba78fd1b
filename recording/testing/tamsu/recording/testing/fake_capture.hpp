// For tests: a capture loop without a sound server. It runs on the capture
// thread like the real one, takes the same commands, and writes generator
// frames (a tone on both tracks, or zeros on the microphone) through
// WavFrameWriter, counting them as capture does. Frames are written when the
// test asks (write_frames) or, with `realtime`, one every 20 ms.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/recording/capture_port.hpp"

namespace tamsu::recording::testing {

struct FakeCaptureState {
  struct Open {
    std::uint32_t index = 0;
    std::filesystem::path mic;
    std::filesystem::path system;
    std::shared_ptr<std::promise<std::expected<void, audio::AudioError>>> reply;
  };
  struct Write {
    std::size_t frames = 0;
    std::shared_ptr<std::promise<void>> done;
  };
  struct Simple {
    std::string name;  // "CloseChunk", "Stop", "SwitchMic", "ReopenSystem"
    std::shared_ptr<std::promise<void>> done = nullptr;  // set once carried out
  };
  struct Tap {
    bool mic = true;
    std::optional<FrameSender> sender;
  };
  struct Muted {
    bool muted = false;
  };
  using Command = std::variant<Open, Write, Simple, Tap, Muted>;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Command> queue;
  std::vector<std::string> received;  // command names, in order

  // Knobs, set before start or between commands.
  int failing_opens = 0;  // the next opens fail before opening
  bool exit_before_ready = false;
  std::optional<RecordingError> exit_error;  // returned instead of success
  bool voice_processed = false;
  bool mic_zeros = false;       // the microphone delivers zeros
  std::size_t zero_prefix = 0;  // or zeros for the first samples of each chunk
  bool refuse = false;          // every command fails "control channel closed"
  bool realtime = false;
  // Run by the loop after it opened a chunk, before it answers.
  std::function<void()> after_open;

  // The recording's device-event channel, as the loop was given it: a test
  // reports a stream's death through it.
  std::optional<runtime::Sender<audio::DeviceEvent>> device_events;

  // Samples counted per track over the whole recording.
  std::uint64_t mic_total = 0;
  std::uint64_t system_total = 0;
};

class FakeCaptureCommands final : public CaptureCommands {
 public:
  explicit FakeCaptureCommands(std::shared_ptr<FakeCaptureState> state)
      : state_(std::move(state)) {}

  [[nodiscard]] std::expected<void, audio::AudioError> request_open_chunk(
      std::uint32_t index, const std::filesystem::path& mic,
      const std::filesystem::path& system) override {
    auto reply = std::make_shared<std::promise<std::expected<void, audio::AudioError>>>();
    auto answer = reply->get_future();
    if (auto queued = push(FakeCaptureState::Open{index, mic, system, reply}); !queued)
      return queued;
    if (answer.wait_for(kOpenChunkLimit) != std::future_status::ready) {
      return std::unexpected(audio::AudioError::pipewire(fmt::format(
          "capture loop did not open chunk {} within {}s", index, kOpenChunkLimit.count())));
    }
    return answer.get();
  }
  // Waits, as the real loop's does, until the files are let go of.
  [[nodiscard]] std::expected<void, audio::AudioError> close_chunk() override {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (auto queued = push(FakeCaptureState::Simple{"CloseChunk", done}); !queued) return queued;
    if (finished.wait_for(kOpenChunkLimit) != std::future_status::ready) {
      return std::unexpected(audio::AudioError::pipewire("capture loop did not close the chunk"));
    }
    return {};
  }
  [[nodiscard]] std::expected<void, audio::AudioError> stop() override {
    return push(FakeCaptureState::Simple{"Stop"});
  }
  [[nodiscard]] std::expected<void, audio::AudioError> set_mic_tap(
      std::optional<FrameSender> tap) override {
    return push(FakeCaptureState::Tap{true, std::move(tap)});
  }
  [[nodiscard]] std::expected<void, audio::AudioError> set_system_tap(
      std::optional<FrameSender> tap) override {
    return push(FakeCaptureState::Tap{false, std::move(tap)});
  }
  [[nodiscard]] std::expected<void, audio::AudioError> switch_mic(
      const audio::AudioSource&) override {
    return push(FakeCaptureState::Simple{"SwitchMic"});
  }
  [[nodiscard]] std::expected<void, audio::AudioError> reopen_system() override {
    return push(FakeCaptureState::Simple{"ReopenSystem"});
  }
  [[nodiscard]] std::expected<void, audio::AudioError> set_mic_muted(bool muted) override {
    return push(FakeCaptureState::Muted{muted});
  }

  // Has the loop write `frames` frames on both tracks and waits for it.
  void write_frames(std::size_t frames) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (push(FakeCaptureState::Write{frames, done})) finished.wait();
  }

 private:
  [[nodiscard]] std::expected<void, audio::AudioError> push(FakeCaptureState::Command command) {
    std::lock_guard lock(state_->mutex);
    if (state_->refuse)
      return std::unexpected(audio::AudioError::pipewire("control channel closed"));
    state_->queue.push_back(std::move(command));
    state_->changed.notify_all();
    return {};
  }
  std::shared_ptr<FakeCaptureState> state_;
};

namespace detail {

struct FakeTrack {
  std::optional<audio::WavFrameWriter> writer;
  std::optional<FrameSender> tap;
  std::uint64_t run = 0;  // current zero run
};

inline void write_frame(FakeCaptureState& state, FakeTrack& track, TrackChunkCounters& counters,
                        bool mic, bool muted, std::uint64_t& total, std::uint64_t host_ns) {
  if (!track.writer) return;
  std::array<std::int16_t, audio::kCaptureFrameSamples> frame{};
  const std::uint64_t base = counters.samples.load();
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const std::uint64_t n = base + i;
    const bool zero = mic && (muted || state.mic_zeros || n < state.zero_prefix);
    const double phase =
        2.0 * 3.14159265358979 * (mic ? 440.0 : 660.0) * static_cast<double>(n) / 16000.0;
    frame[i] =
        zero ? std::int16_t{0} : static_cast<std::int16_t>(std::lround(8000.0 * std::sin(phase)));
    if (frame[i] == 0) {
      ++track.run;
      if (mic) {
        counters.zero_samples.fetch_add(1);
        if (track.run > counters.longest_zero_run.load()) counters.longest_zero_run = track.run;
      }
    } else {
      track.run = 0;
    }
  }
  if (counters.first_stamp_ns.load() == 0) counters.first_stamp_ns = host_ns;
  if (!track.writer->write_frame(frame, host_ns)) return;
  counters.samples.fetch_add(frame.size());
  total += frame.size();
  if (track.tap) {
    CapturedFrame captured;
    captured.written = true;
    captured.samples = frame;
    captured.stamp_ns = host_ns;
    (void)track.tap->try_send(captured);
  }
}

}  // namespace detail

// The capture thread's body over `state`.
inline CaptureThreadMain fake_capture_main(std::shared_ptr<FakeCaptureState> state) {
  return [state](CaptureThreadArgs args) -> std::expected<void, RecordingError> {
    if (state->exit_before_ready) {
      if (state->exit_error) return std::unexpected(*state->exit_error);
      return {};
    }
    args.mic_voice_processed->store(state->voice_processed);
    {
      std::lock_guard lock(state->mutex);
      state->device_events = args.device_events;
    }
    auto commands = std::make_shared<FakeCaptureCommands>(state);
    (void)args.ready.try_send(CaptureReady{commands, args.mic_voice_processed});
    args.ready.reset();
    detail::FakeTrack mic;
    detail::FakeTrack system;
    bool muted = false;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t host_ns = 1'000'000'000;
    auto frame_pair = [&] {
      std::lock_guard lock(state->mutex);
      host_ns += 20'000'000;
      detail::write_frame(*state, mic, *args.mic_counters, true, muted, state->mic_total, host_ns);
      detail::write_frame(*state, system, *args.system_counters, false, false, state->system_total,
                          host_ns);
    };
    // As capture does: the open chunk's totals are kept when its files go.
    std::uint32_t open_index = 0;
    auto close_chunk = [&] {
      if (mic.writer && system.writer) {
        args.mic_counters->close_chunk(open_index, mic.writer->samples_written());
        args.system_counters->close_chunk(open_index, system.writer->samples_written());
      }
      if (mic.writer) (void)mic.writer->close();
      if (system.writer) (void)system.writer->close();
      mic.writer.reset();
      system.writer.reset();
    };
    std::uint64_t realtime_frames = 0;
    for (;;) {
      std::optional<FakeCaptureState::Command> command;
      {
        std::unique_lock lock(state->mutex);
        if (state->realtime) {
          const auto due = started + std::chrono::milliseconds(20 * (realtime_frames + 1));
          state->changed.wait_until(lock, due, [&] { return !state->queue.empty(); });
        } else {
          state->changed.wait(lock, [&] { return !state->queue.empty(); });
        }
        if (!state->queue.empty()) {
          command = std::move(state->queue.front());
          state->queue.pop_front();
        }
      }
      if (!command) {
        // A realtime tick: frames for the time that passed.
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 20);
        for (; realtime_frames < due; ++realtime_frames) frame_pair();
        continue;
      }
      if (auto* open = std::get_if<FakeCaptureState::Open>(&*command)) {
        {
          std::lock_guard lock(state->mutex);
          state->received.push_back("OpenChunk");
          if (state->failing_opens > 0) {
            --state->failing_opens;
            open->reply->set_value(
                std::unexpected(audio::AudioError::pipewire("stream not ready")));
            continue;
          }
        }
        close_chunk();
        auto mic_writer = audio::WavFrameWriter::open(open->mic, 16000);
        auto sys_writer = audio::WavFrameWriter::open(open->system, 16000);
        if (!mic_writer || !sys_writer) {
          open->reply->set_value(
              std::unexpected(!mic_writer ? mic_writer.error() : sys_writer.error()));
          continue;
        }
        args.mic_counters->zero();
        args.system_counters->zero();
        mic.writer = std::move(*mic_writer);
        system.writer = std::move(*sys_writer);
        open_index = open->index;
        mic.run = system.run = 0;
        if (state->after_open) state->after_open();
        open->reply->set_value({});
      } else if (auto* write = std::get_if<FakeCaptureState::Write>(&*command)) {
        for (std::size_t i = 0; i < write->frames; ++i) frame_pair();
        write->done->set_value();
      } else if (auto* tap = std::get_if<FakeCaptureState::Tap>(&*command)) {
        std::lock_guard lock(state->mutex);
        state->received.push_back(tap->mic ? "SetMicTap" : "SetSystemTap");
        (tap->mic ? mic : system).tap = std::move(tap->sender);
      } else if (auto* mute = std::get_if<FakeCaptureState::Muted>(&*command)) {
        std::lock_guard lock(state->mutex);
        state->received.push_back("SetMicMuted");
        muted = mute->muted;
      } else {
        const auto& name = std::get<FakeCaptureState::Simple>(*command).name;
        {
          std::lock_guard lock(state->mutex);
          state->received.push_back(name);
        }
        if (name == "CloseChunk" || name == "Stop") close_chunk();
        if (const auto& done = std::get<FakeCaptureState::Simple>(*command).done) done->set_value();
        if (name == "Stop") break;
      }
    }
    {
      std::lock_guard lock(state->mutex);
      state->device_events.reset();
    }
    if (state->exit_error) return std::unexpected(*state->exit_error);
    return {};
  };
}

}  // namespace tamsu::recording::testing
