// The preview level meter: how loud a chosen input is while no recording
// runs. A capture stream "tamsu-level-meter" stores the peak of each buffer
// in a level cell; a 50 ms timer reads the cell and, about ten times a
// second, emits "mic-level:{request id}" with {"request_id", "rms"} (the
// highest level since the previous event, linear, 0 … 1). The meter stops
// at the tick after its stop channel gets a message or loses its sender.
//
//   auto [stop, stop_rx] = runtime::unbounded_channel<MeterStop>();
//   std::thread meter([&] {
//     auto ran = run_mic_meter(source, "req-1", std::move(stop_rx),
//                              [&](std::string_view event, std::string_view payload) {
//                                shell.emit_all(event, payload);
//                              });
//   });
//   ...
//   stop.reset();   // or stop.try_send(MeterStop{})
//   meter.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/runtime/channel.hpp"

namespace tamsu::audio {

struct MeterStop {};

// Where the meter's events go: the event name and its JSON payload.
using MicLevelEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

// "mic-level:{request id}". The id comes from the interface and becomes part
// of an event name, so only 1 to 64 of A-Z, a-z, 0-9, "_" and "-" pass;
// anything else is refused (Io, InvalidInput).
[[nodiscard]] std::expected<std::string, AudioError> mic_level_event_name(
    std::string_view request_id);

// The peak of the samples: max |s| / 32767 (so -32768 reads slightly above
// 1); 0 for silence.
float meter_level(std::span<const std::int16_t> samples);

// The level of the latest buffer, written on PipeWire's real-time thread and
// read by the tick, without a lock.
struct MeterLevelCell {
  std::atomic<float> level{0.0F};
  std::atomic<bool> fresh{false};  // a buffer arrived since the last tick

  void store(float value) {
    level.store(value, std::memory_order_relaxed);
    fresh.store(true, std::memory_order_release);
  }
};

// The meter's timer work.
class MicMeterTicker {
 public:
  // Refuses a request id that `mic_level_event_name` refuses.
  [[nodiscard]] static std::expected<MicMeterTicker, AudioError> create(
      std::string_view request_id, runtime::Receiver<MeterStop> stop,
      std::shared_ptr<MeterLevelCell> cell, MicLevelEmitter emit,
      const common::Clock& clock = common::real_clock());

  // One tick: false when the meter is to stop (nothing else is done then).
  // A tick that finds no buffer since the previous one reads the level as 0
  // and clears the cell, so a source that stopped delivering shows silence
  // rather than its last level. Emits when 66 ms or more have passed since
  // the last event, with the highest level seen since.
  bool tick();

  const std::string& event_name() const { return event_name_; }

 private:
  MicMeterTicker(std::string request_id, std::string event_name, runtime::Receiver<MeterStop> stop,
                 std::shared_ptr<MeterLevelCell> cell, MicLevelEmitter emit,
                 const common::Clock& clock);

  std::string request_id_;
  std::string event_name_;
  runtime::Receiver<MeterStop> stop_;
  std::shared_ptr<MeterLevelCell> cell_;
  MicLevelEmitter emit_;
  const common::Clock* clock_;
  std::uint32_t callbacks_ = 0;
  float stats_peak_ = 0.0F;
  std::chrono::steady_clock::time_point stats_at_;
  float emit_peak_ = 0.0F;
  std::chrono::steady_clock::time_point emit_at_;
};

struct MicMeterOptions {
  std::chrono::milliseconds tick_interval{50};
};

// Runs the meter on `source` on the calling thread until it is stopped:
// its own PipeWire loop, the stream (16 kHz mono S16) and the repeating
// timer. Fails at start with the request id's refusal or a PipeWire error,
// before anything is emitted.
[[nodiscard]] std::expected<void, AudioError> run_mic_meter(const AudioSource& source,
                                                            std::string_view request_id,
                                                            runtime::Receiver<MeterStop> stop,
                                                            MicLevelEmitter emit,
                                                            const MicMeterOptions& options = {});

}  // namespace tamsu::audio
