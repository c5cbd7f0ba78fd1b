// `speech_levels.json` in the profile: how loud speech and the residue are on
// each microphone, from recorded meetings and calibration runs, and a level
// the user may set by hand.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::records {

inline constexpr std::string_view kSpeechLevelsFileName = "speech_levels.json";
// Samples a device keeps; older ones are dropped.
inline constexpr std::size_t kSpeechLevelHistory = 10;

enum class LevelSource { Meeting, Calibration };

struct LevelSample {
  std::int64_t at_unix = 0;
  std::optional<std::string> session_id;
  LevelSource source = LevelSource::Meeting;
  float speech_dbfs = 0;
  std::optional<float> residue_dbfs;
  bool voice_processed = false;

  bool operator==(const LevelSample&) const = default;
};

struct DeviceLevels {
  // Oldest first.
  std::vector<LevelSample> history;
  std::optional<float> override_dbfs;

  bool operator==(const DeviceLevels&) const = default;
};

struct SpeechLevels {
  std::uint32_t schema_version = 0;
  // Keyed by the microphone's identifying text, in byte order.
  std::map<std::string, DeviceLevels, std::less<>> devices;

  bool operator==(const SpeechLevels&) const = default;
};

[[nodiscard]] json::Result<std::string> encode_speech_levels(const SpeechLevels& store);
[[nodiscard]] json::Result<SpeechLevels> decode_speech_levels(std::string_view bytes);

// The store in `folder`; a missing, unreadable or malformed file is the empty
// store (version 0, no devices). Never an error.
SpeechLevels read_speech_levels(const std::filesystem::path& folder);
// Replaces the file whole and synced, so a crash leaves the old or the new.
[[nodiscard]] std::expected<void, syncsafe::IoError> write_speech_levels(
    const std::filesystem::path& folder, const SpeechLevels& store);

// Appends a sample under the store's invariants: a sample of a session
// replaces that session's earlier samples, and only the newest ten stay.
// A speech level that is not finite has no stored form: the store is left
// unchanged and false returned. A residue that is not finite is dropped.
bool record_level_sample(SpeechLevels& store, std::string_view device_key, LevelSample sample);
// Sets (or with none, clears) the device's hand-set level, creating the
// device when needed. A level that is not finite is refused with false.
bool set_speech_level_override(SpeechLevels& store, std::string_view device_key,
                               std::optional<float> level_dbfs);
const DeviceLevels* find_device_levels(const SpeechLevels& store, std::string_view device_key);

}  // namespace tamsu::records
