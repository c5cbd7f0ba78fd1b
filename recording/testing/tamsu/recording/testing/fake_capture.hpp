// For tests: a capture loop without a sound server. It runs on the capture
// thread like the real one, takes the capture engine's commands from its
// channel, and writes generator frames (a tone on both tracks, or zeros on
// the microphone) through WavFrameWriter, counting them as capture does.
// Frames are written when the test asks (FakeCaptureState::write_frames) or,
// with `realtime`, one every 20 ms.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/recording/capture_port.hpp"

namespace tamsu::recording::testing {

namespace detail {
struct FakeTrack {
  std::optional<audio::WavFrameWriter> writer;
  std::optional<FrameSender> tap;
  std::uint64_t run = 0;  // current zero run
};
}  // namespace detail

struct FakeCaptureState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> received;  // command names, in order

  // Knobs, set before start or between commands.
  int failing_opens = 0;  // the next opens fail before opening
  bool exit_before_ready = false;
  std::optional<RecordingError> exit_error;  // returned instead of success
  bool voice_processed = false;
  bool mic_zeros = false;       // the microphone delivers zeros
  std::size_t zero_prefix = 0;  // or zeros for the first samples of each chunk
  bool realtime = false;
  // Run by the loop after it opened a chunk, before it answers.
  std::function<void()> after_open;
  // Run on the capture thread once Stop ended the loop, before the thread
  // ends (with the state unlocked): a test holds the thread there.
  std::function<void()> after_stop;

  // The recording's device-event channel, as the loop was given it: a test
  // reports a stream's death through it.
  std::optional<runtime::Sender<audio::DeviceEvent>> device_events;

  // Samples counted per track over the whole recording.
  std::uint64_t mic_total = 0;
  std::uint64_t system_total = 0;

  // Has the loop write `frames` frames on both tracks, after every command
  // sent before, and waits until it has.
  void write_frames(std::size_t frames) {
    std::unique_lock lock(mutex);
    if (!running) return;
    const std::uint64_t ticket = ++writes_asked;
    pending_writes.push_back(frames);
    changed.wait(lock, [&] { return writes_done >= ticket || !running; });
  }

  // The loop's own.
  bool running = false;
  std::deque<std::size_t> pending_writes;
  std::uint64_t writes_asked = 0;
  std::uint64_t writes_done = 0;
};

namespace detail {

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
  counters.file_samples.store(track.writer->samples_on_disk());
  // The tone is far above any floor: a frame with sound in it is heard.
  if (std::any_of(frame.begin(), frame.end(), [](std::int16_t v) { return v != 0; })) {
    counters.heard.store(true);
  }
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
  return [state](audio::CaptureParams params) -> std::expected<void, RecordingError> {
    if (state->exit_before_ready) {
      if (state->exit_error) return std::unexpected(*state->exit_error);
      return {};
    }
    auto channel = audio::capture_command_channel();
    if (!channel) return std::unexpected(RecordingError::audio_engine(channel.error()));
    auto& [sender, commands] = *channel;
    {
      std::lock_guard lock(state->mutex);
      state->device_events = params.events;
      state->running = true;
    }
    (void)params.ready.try_send(
        audio::CaptureReady{sender, std::make_shared<std::atomic<bool>>(state->voice_processed)});
    params.ready.reset();
    detail::FakeTrack mic;
    detail::FakeTrack system;
    bool muted = false;
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t host_ns = 1'000'000'000;
    // Called with the state locked.
    auto frame_pair = [&] {
      host_ns += 20'000'000;
      detail::write_frame(*state, mic, *params.mic_counters, true, muted, state->mic_total,
                          host_ns);
      detail::write_frame(*state, system, *params.system_counters, false, false,
                          state->system_total, host_ns);
    };
    // As capture does: the open chunk's totals are kept when its files go.
    std::uint32_t open_index = 0;
    auto close_chunk = [&] {
      if (mic.writer && system.writer) {
        params.mic_counters->close_chunk(open_index, mic.writer->samples_written());
        params.system_counters->close_chunk(open_index, system.writer->samples_written());
      }
      if (mic.writer) (void)mic.writer->close();
      if (system.writer) (void)system.writer->close();
      mic.writer.reset();
      system.writer.reset();
    };
    // Carried out with the state locked; false after Stop.
    auto carry_out = [&](audio::CaptureCommand command) {
      using audio::CaptureCommand;
      bool go_on = true;
      std::visit(
          [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, CaptureCommand::OpenChunk>) {
              state->received.push_back("OpenChunk");
              if (state->failing_opens > 0) {
                --state->failing_opens;
                (void)c.reply.answer.try_send(
                    std::unexpected(audio::AudioError::pipewire("stream not ready")));
                return;
              }
              auto mic_writer = audio::WavFrameWriter::open(c.mic_path, 16000);
              auto sys_writer = audio::WavFrameWriter::open(c.system_path, 16000);
              if (!mic_writer || !sys_writer) {
                (void)c.reply.answer.try_send(
                    std::unexpected(!mic_writer ? mic_writer.error() : sys_writer.error()));
                return;
              }
              if (!audio::claim_open_chunk(c.reply)) {
                (void)mic_writer->close();
                (void)sys_writer->close();
                return;
              }
              close_chunk();
              params.mic_counters->zero();
              params.system_counters->zero();
              mic.writer = std::move(*mic_writer);
              system.writer = std::move(*sys_writer);
              open_index = c.chunk_index;
              mic.run = system.run = 0;
              if (state->after_open) state->after_open();
              (void)c.reply.answer.try_send(audio::OpenChunkResult{});
            } else if constexpr (std::is_same_v<T, CaptureCommand::CloseChunk>) {
              state->received.push_back("CloseChunk");
              close_chunk();
              if (c.answer) (void)c.answer->try_send(audio::CloseChunkResult{});
            } else if constexpr (std::is_same_v<T, CaptureCommand::Stop>) {
              state->received.push_back("Stop");
              close_chunk();
              go_on = false;
            } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicFrames>) {
              state->received.push_back("SetMicTap");
              mic.tap = std::move(c.sender);
            } else if constexpr (std::is_same_v<T, CaptureCommand::SetSystemFrames>) {
              state->received.push_back("SetSystemTap");
              system.tap = std::move(c.sender);
            } else if constexpr (std::is_same_v<T, CaptureCommand::SwitchMic>) {
              state->received.push_back("SwitchMic");
              if (c.rebuilt) (void)c.rebuilt->try_send(true);
            } else if constexpr (std::is_same_v<T, CaptureCommand::ReopenSystem>) {
              state->received.push_back("ReopenSystem");
              if (c.rebuilt) (void)c.rebuilt->try_send(true);
            } else if constexpr (std::is_same_v<T, CaptureCommand::SetMicMuted>) {
              state->received.push_back("SetMicMuted");
              muted = c.muted;
            }
          },
          command.value);
      return go_on;
    };
    std::uint64_t realtime_frames = 0;
    for (bool go_on = true; go_on;) {
      // A test's frames come after the commands sent before it asked.
      std::deque<std::size_t> writes;
      {
        std::lock_guard lock(state->mutex);
        writes.swap(state->pending_writes);
      }
      auto command = commands.recv_timeout(std::chrono::milliseconds(writes.empty() ? 2 : 0));
      std::lock_guard lock(state->mutex);
      while (command && go_on) {
        go_on = carry_out(std::move(*command));
        if (go_on) command = commands.recv_timeout(std::chrono::milliseconds(0));
      }
      for (const std::size_t frames : writes) {
        for (std::size_t i = 0; i < frames; ++i) frame_pair();
        ++state->writes_done;
      }
      if (!writes.empty()) state->changed.notify_all();
      if (state->realtime) {
        // Frames for the time that passed.
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto due = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 20);
        for (; realtime_frames < due; ++realtime_frames) frame_pair();
      }
    }
    commands.close();
    if (state->after_stop) state->after_stop();
    {
      std::lock_guard lock(state->mutex);
      state->device_events.reset();
      state->running = false;
      state->changed.notify_all();
    }
    if (state->exit_error) return std::unexpected(*state->exit_error);
    return {};
  };
}

}  // namespace tamsu::recording::testing
