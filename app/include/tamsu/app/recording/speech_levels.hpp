// The user's view of the per-device speech levels: an eight-second
// calibration while the user reads aloud, a level pinned by hand, and the
// list of known devices with their effective levels. Devices are keyed by
// the capture source's description.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/app/app_error.hpp"
#include "tamsu/app/commands.hpp"
#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/source.hpp"
#include "tamsu/audio/wav_writer.hpp"
#include "tamsu/common/clock.hpp"

namespace tamsu::app {

struct CalibrationOptions {
  std::chrono::seconds listen{8};
  const common::Clock* clock = &common::real_clock();
  // This machine's name in file names: whose Bluetooth codec pins apply.
  std::string machine_slug;
  // Records the node for the given seconds into the buffer.
  std::function<std::expected<void, audio::AudioError>(
      const audio::AudioSource&, std::uint64_t seconds, std::shared_ptr<audio::SampleBuffer>)>
      capture = default_calibration_capture;

  static std::expected<void, audio::AudioError> default_calibration_capture(
      const audio::AudioSource& source, std::uint64_t seconds,
      std::shared_ptr<audio::SampleBuffer> buffer);
};

// Listens to node `source_id`, measures the speech level and records it as
// a calibration sample of `device`; the level in dBFS. The listening is a job
// of its own: one that does not complete (a fault escapes it) is Config
// "calibration task failed: {}", and a headset's profile is put back
// whatever happened to it. A microphone that goes away while it listens
// ends the capture there: Recording "calibration capture: {}" naming the
// source, and nothing is stored.
[[nodiscard]] std::expected<float, AppError> calibrate_speech_level(
    const std::filesystem::path& profile_dir, std::uint32_t source_id, const std::string& device,
    const CalibrationOptions& options = {});

// Pins `device`'s level (clamped to -60..0 dBFS), or clears it with none.
[[nodiscard]] std::expected<void, AppError> set_speech_level_override_of(
    const std::filesystem::path& profile_dir, const std::string& device,
    std::optional<double> dbfs);

// [{"device", "effective_dbfs", "source", "samples", "override_dbfs"}, ...]
// in key order.
JsonText speech_levels_list_json(const std::filesystem::path& profile_dir);

// The handlers of calibrate_speech_level, speech_level_set_override and
// speech_levels_list.
CommandResult calibrate_speech_level_command(CommandContext& ctx);
CommandResult speech_level_set_override_command(CommandContext& ctx);
CommandResult speech_levels_list_command(CommandContext& ctx);

}  // namespace tamsu::app
