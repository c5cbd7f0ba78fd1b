// Where the voice models live, whether they are there, and the match
// threshold. Both environment overrides are read on every call, so a test or
// a user can change them without a restart.
//
//   auto dir = voiceprint_model_dir();            // TAMSU_VOICEPRINT_DIR, or beside the program
//   if (auto ok = check_model_file(dir / "model.onnx"); !ok) show(ok.error().display());
//   float threshold = voiceprint_threshold();     // TAMSU_VOICEPRINT_THRESHOLD, or 0.62
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tamsu/voiceprints/error.hpp"

namespace tamsu::voiceprints {

inline constexpr const char* kEncoderModelFile = "model.onnx";
inline constexpr const char* kSegmentationModelFile = "segmentation-3.0.onnx";
inline constexpr float kDefaultThreshold = 0.62F;

// TAMSU_VOICEPRINT_DIR when it is set and valid UTF-8 (empty: the current
// directory); otherwise the profile's folder (see below) when it is a
// folder; otherwise "models/voiceprints" beside the running executable when
// that is a folder or no profile folder is known (relative to the current
// directory when /proc/self/exe cannot be read); otherwise the profile's
// folder, where the download installs them.
std::filesystem::path voiceprint_model_dir();

// The profile's "models/voiceprints", where the program downloads the
// voice models; set once the profile is known (none: forgotten).
void set_profile_voice_model_dir(std::optional<std::filesystem::path> dir);

// The sentence a missing voice model's errors end with.
inline constexpr const char* kVoiceModelsHint =
    "download the voice models in Settings → Voiceprints";

// A regular file (links followed) passes. Missing, or not a regular file:
// ModelMissing "{path} missing (download the voice models in Settings →
// Voiceprints)".
// Any other metadata error: ModelUnreadable "{path}: {error}".
[[nodiscard]] std::expected<void, VoiceprintError> check_model_file(
    const std::filesystem::path& path);

enum class VoiceModelStateKind { Ready, Missing, Unreadable };

struct VoiceModelState {
  VoiceModelStateKind kind = VoiceModelStateKind::Ready;
  // The I/O error's text when Unreadable.
  std::string error;
  bool operator==(const VoiceModelState&) const = default;
};

// The encoder model, then the segmentation model: the first missing one (or
// the first unreadable one) with its path; Ready with the encoder's path when
// both are regular files.
std::pair<std::filesystem::path, VoiceModelState> voice_model_files_state();

// The cosine a voiceprint match needs. TAMSU_VOICEPRINT_THRESHOLD when it
// parses wholly as a decimal number in [0, 1]; otherwise 0.62 (a value that
// is set but refused is logged as a warning).
float voiceprint_threshold();

}  // namespace tamsu::voiceprints
