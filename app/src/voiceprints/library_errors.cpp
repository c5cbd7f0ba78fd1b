/*
 * Turns recording and voice model errors into AppError values, keeping their text and setting the
 * kind callers see.
 */
#include "tamsu/app/voiceprints/library_errors.hpp"

#include <fmt/format.h>

namespace tamsu::app {

AppError app_error_from_recording(recording::RecordingError error) {
  return AppError::recording(error.to_string());
}

AppError voiceprint_model_error(const voiceprints::VoiceprintError& error) {
  return AppError::config(fmt::format("voiceprint model: {}", error.display()));
}

}  // namespace tamsu::app
