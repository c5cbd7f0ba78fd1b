// The command layer's form of the errors the libraries below it return,
// for the rows that call into them (diarization, enrolment, session edits).
#pragma once

#include "tamsu/app/app_error.hpp"
#include "tamsu/recording/errors.hpp"
#include "tamsu/voiceprints/error.hpp"

namespace tamsu::app {

// `Recording` with the error's display text.
AppError app_error_from_recording(recording::RecordingError error);
// `Config` "voiceprint model: {}" with the error's display text; the
// missing-model text inside it is what tells the interface that the voice
// models are not installed.
AppError voiceprint_model_error(const voiceprints::VoiceprintError& error);

}  // namespace tamsu::app
