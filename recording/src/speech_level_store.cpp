/*
 * Turns a microphone's stored speech and residue levels into a linear speech seed and a 16-bit
 * amplitude floor, either of which may stay unset, and updates that store on disk. Reading picks
 * the device's override or the median of its matching samples and derives the thresholds from it.
 * Updating holds one process-wide mutex across read, change and write, so writers in this process
 * do not overwrite each other's changes. Lookups do not take that mutex.
 */
#include "tamsu/recording/speech_level_store.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "tamsu/common/unix_now.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::recording {

namespace {

// Both thresholds keep speech and residue apart: the seed sits 12 dB under
// the speech level, within these bounds.
constexpr float kSeedLowDbfs = -48.0f;
constexpr float kSeedHighDbfs = -34.0f;
constexpr float kSpeechHeadroomDb = 12.0f;
// The seed must clear the residue by this much; where that would lift it past kSeedHighDbfs, no
// seed is given.
constexpr float kResidueMarginDb = 6.0f;
constexpr float kDeadAirBelowResidueDb = 15.0f;
constexpr float kDeadAirCeilingDbfs = -45.0f;
constexpr std::int16_t kDeadAirMinimum = 9;

float db_to_linear(float db) { return std::pow(10.0f, db / 20.0f); }

bool total_less(float a, float b) {
  // IEEE-754 total order on the bit patterns.
  auto key = [](float v) {
    const auto bits = std::bit_cast<std::int32_t>(v);
    // Among negative floats the larger magnitude has the larger bit pattern; flipping the
    // magnitude bits reverses that, so -30 sorts before -20. NaN gets a place too, where plain <
    // would break std::sort's precondition.
    return bits < 0 ? (bits ^ 0x7fffffff) : bits;
  };
  return key(a) < key(b);
}

}  // namespace

std::string_view level_origin_name(LevelOrigin origin) {
  switch (origin) {
    case LevelOrigin::Override:
      return "override";
    case LevelOrigin::Calibration:
      return "calibration";
    case LevelOrigin::Learned:
      break;
  }
  return "learned";
}

std::optional<float> median_level(std::vector<float> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end(), total_less);
  return values[values.size() / 2];
}

std::optional<EffectiveLevel> find_device_levels(const records::SpeechLevels& store,
                                                 std::string_view device_key,
                                                 bool voice_processed) {
  const auto* device = records::find_device_levels(store, device_key);
  if (device == nullptr) return std::nullopt;
  // An override wins over the history and holds for both values of voice_processed.
  if (device->override_dbfs) return EffectiveLevel{LevelOrigin::Override, *device->override_dbfs};
  std::vector<float> speech;
  const records::LevelSample* last = nullptr;
  for (const auto& sample : device->history) {
    if (sample.voice_processed != voice_processed) continue;
    speech.push_back(sample.speech_dbfs);
    last = &sample;
  }
  const auto median = median_level(std::move(speech));
  if (!median) return std::nullopt;
  // The origin comes from the latest matching sample, not from the one that supplied the median. A
  // median exists only if a sample matched, so last is not null here.
  const auto origin = last->source == records::LevelSource::Calibration ? LevelOrigin::Calibration
                                                                        : LevelOrigin::Learned;
  return EffectiveLevel{origin, *median};
}

std::optional<float> median_residue_dbfs(const records::SpeechLevels& store,
                                         std::string_view device_key, bool voice_processed) {
  const auto* device = records::find_device_levels(store, device_key);
  if (device == nullptr) return std::nullopt;
  std::vector<float> residue;
  for (const auto& sample : device->history) {
    if (sample.voice_processed == voice_processed && sample.residue_dbfs)
      residue.push_back(*sample.residue_dbfs);
  }
  return median_level(std::move(residue));
}

MicThresholds mic_thresholds_from_store(const records::SpeechLevels& store,
                                        std::string_view device_key, bool voice_processed) {
  MicThresholds out;
  const auto residue = median_residue_dbfs(store, device_key, voice_processed);
  if (const auto level = find_device_levels(store, device_key, voice_processed)) {
    const float base =
        std::min(std::max(level->dbfs - kSpeechHeadroomDb, kSeedLowDbfs), kSeedHighDbfs);
    // An override is used whatever the residue; a level from samples needs a residue, and without
    // one the seed stays unset.
    if (level->origin == LevelOrigin::Override) {
      out.speech_env_min_seed = db_to_linear(base);
    } else if (residue && !(*residue + kResidueMarginDb > kSeedHighDbfs)) {
      // Speech -25 gives base -37; with residue -45 the margin asks for only -39, so -37 stays.
      out.speech_env_min_seed = db_to_linear(std::max(base, *residue + kResidueMarginDb));
    }
  }
  if (residue) {
    // Residue -45 gives -60 dBFS, 0.001 of full scale: 32.767, truncated to 32. Residue -29 would
    // give -44, which the ceiling lowers to -45, so 184.
    float amplitude =
        db_to_linear(std::min(*residue - kDeadAirBelowResidueDb, kDeadAirCeilingDbfs)) * 32767.0f;
    amplitude = std::clamp(amplitude, -32768.0f, 32767.0f);
    const auto floor = static_cast<std::int16_t>(std::trunc(amplitude));
    out.dead_air_floor = std::max(floor, kDeadAirMinimum);
  }
  return out;
}

// The returned function owns its path and reads the file at each call, so later updates show
// without building it again.
MicThresholdsLookup mic_thresholds_for_device(std::filesystem::path profile_dir) {
  return [dir = std::move(profile_dir)](std::string_view device_key, bool voice_processed) {
    return mic_thresholds_from_store(records::read_speech_levels(dir), device_key, voice_processed);
  };
}

std::mutex& speech_levels_mutex() {
  // Process-wide: it guards this machine's speech-level file, shared by
  // every writer.
  static std::mutex mutex;
  return mutex;
}

// Yields true once the store is written, false if the change declined, or the error that stopped
// it. The change runs with the mutex held and must not call this function itself: std::mutex is
// not recursive.
std::expected<bool, syncsafe::IoError> update_speech_levels(
    const std::filesystem::path& profile_dir,
    const std::function<bool(records::SpeechLevels&)>& change, const common::Clock& clock) {
  const std::lock_guard lock(speech_levels_mutex());
  const std::filesystem::path path = profile_dir / records::kSpeechLevelsFileName;
  records::SpeechLevels store;
  auto bytes = syncsafe::read_retrying(path);
  // A missing file is no failure: the change then starts from an empty store.
  if (!bytes && bytes.error().kind() != syncsafe::IoErrorKind::NotFound) {
    // Replaced by what the change makes of nothing, the hand-set levels in
    // it would be gone.
    return std::unexpected(bytes.error().at(path));
  }
  if (bytes) {
    if (auto decoded = records::decode_speech_levels(syncsafe::as_text(*bytes))) {
      store = std::move(*decoded);
    } else {
      // An earlier damaged copy set aside in the same second keeps its name.
      auto aside = syncsafe::keep_aside(
          path, static_cast<std::int64_t>(common::unix_now_secs(clock)), *bytes);
      // With no copy set aside the update ends here, before a write could replace the undecodable
      // bytes.
      if (!aside) return std::unexpected(aside.error());
      TAMSU_WARN("recording::speech_levels", "{} does not decode ({}); kept aside as {}",
                 path.string(), decoded.error().to_string(), aside->filename().string());
    }
  }
  if (!change(store)) return false;
  if (auto written = records::write_speech_levels(profile_dir, store); !written)
    return std::unexpected(written.error());
  return true;
}

}  // namespace tamsu::recording
