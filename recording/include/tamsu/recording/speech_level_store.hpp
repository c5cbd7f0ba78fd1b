// What the capture start and the microphone switch take from
// `speech_levels.json`: a device's effective speech level and where it comes
// from, its median residue, and the live pipeline's two thresholds. The file
// format and its history rules belong to the records layer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/speech_levels.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

enum class LevelOrigin { Override, Calibration, Learned };

// "override", "calibration", "learned".
std::string_view level_origin_name(LevelOrigin origin);

struct EffectiveLevel {
  LevelOrigin origin = LevelOrigin::Learned;
  float dbfs = 0;

  bool operator==(const EffectiveLevel&) const = default;
};

struct MicThresholds {
  // Linear amplitude (1.0 = full scale) seeding the live speech-envelope
  // minimum; absent leaves the recorder's default.
  std::optional<float> speech_env_min_seed;
  // Peak below which microphone frames are dead air; absent disables the
  // dead-air watchdog.
  std::optional<std::int16_t> dead_air_floor;

  bool operator==(const MicThresholds&) const = default;
};

// Ascending by IEEE total order, then the element at n / 2 (the upper middle
// for an even count). None for an empty list.
std::optional<float> median_level(std::vector<float> values);

// The override when set, else the median speech level of the samples taken
// with the same voice processing; calibration is the origin when the last of
// those samples is a calibration.
std::optional<EffectiveLevel> find_device_levels(const records::SpeechLevels& store,
                                                 std::string_view device_key, bool voice_processed);
std::optional<float> median_residue_dbfs(const records::SpeechLevels& store,
                                         std::string_view device_key, bool voice_processed);

MicThresholds mic_thresholds_from_store(const records::SpeechLevels& store,
                                        std::string_view device_key, bool voice_processed);

using MicThresholdsLookup =
    std::function<MicThresholds(std::string_view device_key, bool voice_processed)>;
// Reads the store in `profile_dir` on every call.
MicThresholdsLookup mic_thresholds_for_device(std::filesystem::path profile_dir);

// Every read-change-write of the file in this process holds this lock, so
// overlapping writers (calibration, finalization, backfill) do not lose each
// other's changes.
std::mutex& speech_levels_mutex();

// Reads the store, applies `change` and writes the result, under the lock.
// Nothing is written when `change` returns false. A file that does not
// decode is kept aside first as "speech_levels.json.corrupt-{unix seconds}"
// (a warning) and the change starts from the empty store; one that cannot
// be read is the error, and nothing is written.
[[nodiscard]] std::expected<bool, syncsafe::IoError> update_speech_levels(
    const std::filesystem::path& profile_dir,
    const std::function<bool(records::SpeechLevels&)>& change,
    const common::Clock& clock = common::real_clock());

}  // namespace tamsu::recording
