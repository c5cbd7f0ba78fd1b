/*
 * Turns the newest microphone level into periodic "mic-level:<id>" events with a JSON payload.
 * Creation validates the request id, since it becomes part of the event name. Each tick then
 * checks for a stop, takes the level from the shared cell and folds it into two separate peaks,
 * one for the statistics line and one for the event. Each peak is cleared only when its own
 * interval is due, so a short burst between two events still shows.
 */
#include "tamsu/audio/mic_meter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::audio {

namespace {

constexpr std::string_view kStatsTarget = "tamsu_app";
constexpr std::size_t kMaxRequestIdLength = 64;
constexpr auto kStatsEvery = std::chrono::seconds(1);
// Every second tick of the 50 ms timer: about ten events a second.
constexpr auto kEmitEvery = std::chrono::nanoseconds(66'000'000);

bool request_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether `every` has passed from `since` to `now`; a clock that went back
// is not yet due.
bool due(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now,
         std::chrono::nanoseconds every) {
  return now >= since && now - since >= every;
}

}  // namespace

std::expected<std::string, AudioError> mic_level_event_name(std::string_view request_id) {
  if (request_id.empty() || request_id.size() > kMaxRequestIdLength ||
      !std::all_of(request_id.begin(), request_id.end(), request_id_char)) {
    // The quoted id is cut to 64 characters, so an oversized id cannot swell the message.
    return std::unexpected(AudioError::io(syncsafe::IoError::with_message(
        syncsafe::IoErrorKind::InvalidInput,
        fmt::format("mic meter request id {} is not 1 to {} of A-Z, a-z, 0-9, _ and -",
                    json::quote_for_message(request_id.substr(0, kMaxRequestIdLength)),
                    kMaxRequestIdLength))));
  }
  return fmt::format("mic-level:{}", request_id);
}

float meter_level(std::span<const std::int16_t> samples) {
  int peak = 0;
  for (const std::int16_t sample : samples) {
    // Widened to int before negating, because 32768, the magnitude of -32768, does not fit in 16
    // bits.
    const int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;
    peak = std::max(peak, magnitude);
  }
  // A sample of -32768 gives slightly more than 1.0, so callers must not take 1.0 as a hard upper
  // bound.
  return static_cast<float>(peak) / 32767.0F;
}

std::expected<MicMeterTicker, AudioError> MicMeterTicker::create(
    std::string_view request_id, runtime::Receiver<MeterStop> stop,
    std::shared_ptr<MeterLevelCell> cell, MicLevelEmitter emit, const common::Clock& clock) {
  auto event_name = mic_level_event_name(request_id);
  if (!event_name) return std::unexpected(event_name.error());
  return MicMeterTicker(std::string(request_id), std::move(*event_name), std::move(stop),
                        std::move(cell), std::move(emit), clock);
}

// Keeps only the clock's address, so the clock must outlive the ticker. Both intervals start from
// one clock reading, and as emit_at_ copies stats_at_, stats_at_ must be declared first in the
// class.
MicMeterTicker::MicMeterTicker(std::string request_id, std::string event_name,
                               runtime::Receiver<MeterStop> stop,
                               std::shared_ptr<MeterLevelCell> cell, MicLevelEmitter emit,
                               const common::Clock& clock)
    : request_id_(std::move(request_id)),
      event_name_(std::move(event_name)),
      stop_(std::move(stop)),
      cell_(std::move(cell)),
      emit_(std::move(emit)),
      clock_(&clock),
      stats_at_(clock.monotonic_now()),
      emit_at_(stats_at_) {}

bool MicMeterTicker::tick() {
  auto stop = stop_.try_recv();
  // Any error other than closed, such as an empty channel, lets the meter go on.
  if (stop || stop.error() == runtime::ErrorKind::closed) return false;

  float level = 0.0F;
  // Taking the flag and clearing it in one step means a level is used by one tick only.
  if (cell_->fresh.exchange(false, std::memory_order_acquire)) {
    level = cell_->level.load(std::memory_order_relaxed);
  } else {
    // No buffer came since the last tick, so the old level is wiped and this tick counts as
    // silence.
    cell_->level.store(0.0F, std::memory_order_relaxed);
  }

  const auto now = clock_->monotonic_now();
  ++callbacks_;
  stats_peak_ = std::max(stats_peak_, level);
  if (due(stats_at_, now, kStatsEvery)) {
    TAMSU_DEBUG(kStatsTarget, "mic meter: {} cb/s, peak {:.4f}", callbacks_, stats_peak_);
    stats_at_ = now;
    callbacks_ = 0;
    stats_peak_ = 0.0F;
  }

  emit_peak_ = std::max(emit_peak_, level);
  if (due(emit_at_, now, kEmitEvery)) {
    const float value = emit_peak_;
    // The next interval counts from this tick, not from the missed due time, so a late tick causes
    // no burst of events.
    emit_at_ = now;
    emit_peak_ = 0.0F;
    json::Writer writer(json::WriterOptions{json::Layout::Compact, true});
    writer.begin_object();
    writer.member("request_id", request_id_);
    writer.member("rms", value);
    writer.end_object();
    // An event the bridge refuses is dropped; the meter goes on.
    if (auto payload = std::move(writer).finish(); payload && emit_) emit_(event_name_, *payload);
  }
  return true;
}

}  // namespace tamsu::audio
