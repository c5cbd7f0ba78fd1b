/*
 * Pins the exact wording of recording errors and of the names for device classes, and checks how
 * bad UTF-8 is classified. The first test walks a table pairing a built error with its full text,
 * then covers wrapped errors and names. The second feeds short byte strings to the I/O error
 * builder and checks both the wording and the index it reports.
 */
#include "tamsu/recording/errors.hpp"

#include <gtest/gtest.h>

#include "tamsu/recording/devices.hpp"

namespace tamsu::recording {
namespace {

TEST(RecordingErrors, DisplayTexts) {
  // Texts are compared whole, so a changed prefix or separator fails here. The errno case takes
  // its expected tail from the same I/O error, which keeps the test independent of the system's
  // wording.
  const std::pair<RecordingError, std::string> cases[] = {
      {RecordingError::invalid_transition(records::RecorderState::Stopped,
                                          records::RecorderState::Paused),
       "invalid state transition: Stopped -> Paused"},
      {RecordingError::session_dir_exists("/s/a"), "session directory already exists: /s/a"},
      {RecordingError::session_dir_not_found("/s/\xff"),
       "session directory not found: /s/\xEF\xBF\xBD"},
      {RecordingError::worker_died(), "worker thread panicked or exited unexpectedly"},
      {RecordingError::audio_engine("no device"), "audio-engine error: no device"},
      {RecordingError::aec(AecError::invalid_frame(160, 3)),
       "aec error: invalid frame: expected 160 samples, got 3"},
      {RecordingError::aec(AecError::module(-7)),
       "aec error: audio processing module: WebRTC AudioProcessing error: Bad sample rate"},
      {RecordingError::io("/s/x", syncsafe::IoError::from_errno(2)),
       "io error at /s/x: " + syncsafe::IoError::from_errno(2).display()},
      {RecordingError::no_diarization_run("/s/a"),
       "no diarization run numbers the speakers of /s/a"},
      {RecordingError::manifest(json::JsonError{"trailing characters", 3, 1}),
       "manifest decode/encode error: trailing characters at line 3 column 1"},
      {RecordingError::wav("tamsu-wav", "bad header"), "tamsu-wav (wav) error: bad header"},
      {RecordingError::wav_at("/s/m.wav", "short"), "wav /s/m.wav: short"},
      {RecordingError::unsupported_schema("s1", 9, 4),
       "session s1: manifest schema v9 unsupported (expected v4)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  // Formatting the error directly must give the same text as its string method.
  EXPECT_EQ(fmt::format("{}", RecordingError::worker_died()),
            "worker thread panicked or exited unexpectedly");
  // A code without a text of its own falls back to the unspecified one, while -7 in the table has
  // its own.
  EXPECT_EQ(AecError::module(-99).to_string(),
            "audio processing module: WebRTC AudioProcessing error: Unspecified error");
  // Two prefixes are expected: the inner one from the audio error, the outer one from the
  // recording error that wraps it.
  EXPECT_EQ(RecordingError::audio_engine(audio::AudioError::pipewire("control channel closed"))
                .to_string(),
            "audio-engine error: PipeWire: control channel closed");
  EXPECT_EQ(routing_class_name(RoutingClass::Headphone), "Headphone");
  EXPECT_EQ(device_class_name(DeviceClass::Monitor), "Monitor");
}

TEST(RecordingErrors, InvalidUtf8BecomesAnIoError) {
  // The byte 0xFF can never occur in UTF-8, so after two good bytes the error sits at index 2.
  auto error = new_io_error(syncsafe::IoErrorKind::InvalidData, "ab\xff");
  EXPECT_EQ(error.kind(), syncsafe::IoErrorKind::InvalidData);
  EXPECT_EQ(error.display(), "invalid utf-8 sequence from index 2");
  // 0xE2 opens a three-byte sequence and 0x82 continues it, then the text ends. The index is where
  // the sequence starts, 1, not where the input stops, 3.
  EXPECT_EQ(new_io_error(syncsafe::IoErrorKind::InvalidData, "a\xE2\x82").display(),
            "incomplete utf-8 byte sequence from index 1");
  // A sequence broken by a byte that cannot continue it is invalid, not
  // incomplete, even when the text ends right after that byte.
  EXPECT_EQ(new_io_error(syncsafe::IoErrorKind::InvalidData,
                         "a\xE2"
                         "A")
                .display(),
            "invalid utf-8 sequence from index 1");
}

}  // namespace
}  // namespace tamsu::recording
