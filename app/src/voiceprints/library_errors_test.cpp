/*
 * Pins the kind and the wording that the two error conversions produce, using one recording error,
 * one real failed model check and one error built by hand.
 */
#include "tamsu/app/voiceprints/library_errors.hpp"

#include <gtest/gtest.h>

#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/voiceprints/models.hpp"

namespace tamsu::app {
namespace {

TEST(LibraryErrors, RecordingErrorsKeepTheirText) {
  const AppError error = app_error_from_recording(
      recording::RecordingError::session_dir_not_found("/profile/sessions/tamsu-1"));
  EXPECT_EQ(error.kind, AppErrorKind::Recording);
  EXPECT_EQ(error.text, "session directory not found: /profile/sessions/tamsu-1");
  // fmt_app_error puts the kind in front, which `text` alone does not carry.
  EXPECT_EQ(fmt_app_error(error),
            "recording: session directory not found: /profile/sessions/tamsu-1");
}

TEST(LibraryErrors, AMissingVoiceModelIsAConfigErrorThatNamesTheSettings) {
  tamsu::testing::TempDir dir("tamsu-voice-errors");
  // Nothing was written to the fresh folder, so the check has to fail as missing.
  auto checked = voiceprints::check_model_file(dir.path() / "model.onnx");
  ASSERT_FALSE(checked);
  const AppError error = voiceprint_model_error(checked.error());
  EXPECT_EQ(error.kind, AppErrorKind::Config);
  EXPECT_TRUE(error.text.starts_with("voiceprint model: voiceprint model missing: ")) << error.text;
  EXPECT_TRUE(
      error.text.ends_with(" missing (download the voice models in Settings → Voiceprints)"))
      << error.text;

  const voiceprints::VoiceprintError runtime{voiceprints::VoiceprintErrorKind::Runtime,
                                             "bad graph"};
  // The prefixes stack: display() puts "onnxruntime: " before "bad graph", and the conversion puts
  // "voiceprint model: " before both.
  EXPECT_EQ(voiceprint_model_error(runtime).text, "voiceprint model: onnxruntime: bad graph");
}

}  // namespace
}  // namespace tamsu::app
