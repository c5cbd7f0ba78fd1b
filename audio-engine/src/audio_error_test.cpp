/*
 * Pins the exact text each factory's error gives, and that a track file error keeps its parts
 * readable one by one besides the joined message.
 */
#include "tamsu/audio/audio_error.hpp"

#include <gtest/gtest.h>

namespace tamsu::audio {
namespace {

TEST(AudioError, DisplayTexts) {
  // A fixed message keeps the expected strings literal, independent of the system's own wording;
  // the I/O and track file cases both use it.
  const auto no_space = syncsafe::IoError::with_message(syncsafe::IoErrorKind::StorageFull,
                                                        "No space left on device");
  // One row per factory. A new kind should get a row, since a wrong prefix or field shows only in
  // the text.
  const std::pair<AudioError, std::string> cases[] = {
      {AudioError::io(no_space), "audio I/O: No space left on device"},
      {AudioError::wav("not a stream: /s/mic.wav"), "WAV: not a stream: /s/mic.wav"},
      {AudioError::invalid_frame("writer closed"), "invalid frame: writer closed"},
      {AudioError::pipewire("control channel closed"), "PipeWire: control channel closed"},
      {AudioError::wasapi("x"), "WASAPI: x"},
      {AudioError::mac_audio("x"), "macOS audio: x"},
      {AudioError::subprocess("pactl exited with 1"), "subprocess: pactl exited with 1"},
      {AudioError::source_not_found("id=42"), "source not found: id=42"},
      {AudioError::track_file_open("/p/chunks/3/system.wav", "system", no_space),
       "cannot open the system track file /p/chunks/3/system.wav: No space left on device"},
      {AudioError::not_implemented("capture"),
       "audio backend not yet implemented on this platform: capture"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  // Formatting the error directly must give the same text as `to_string`.
  EXPECT_EQ(fmt::format("{}", AudioError::source_not_found("id=7")), "source not found: id=7");
  // The expected text is built from `display()`, so this checks the prefix and not the wording for
  // errno 2.
  EXPECT_EQ(AudioError::io(syncsafe::IoError::from_errno(2)).to_string(),
            "audio I/O: " + syncsafe::IoError::from_errno(2).display());
}

TEST(AudioError, TrackFileOpenKeepsItsParts) {
  // On Linux errno 13 is EACCES, which must arrive as `PermissionDenied` through the stored I/O
  // error.
  auto error = AudioError::track_file_open("/p/mic.wav", "mic", syncsafe::IoError::from_errno(13));
  EXPECT_EQ(error.kind(), AudioError::Kind::TrackFileOpen);
  EXPECT_EQ(error.path(), "/p/mic.wav");
  EXPECT_EQ(error.text(), "mic");
  EXPECT_EQ(error.io_error().kind(), syncsafe::IoErrorKind::PermissionDenied);
  // Also guards the name table's order: a name inserted before this one without its enumerator
  // would shift the result.
  EXPECT_EQ(audio_error_kind_name(error.kind()), "TrackFileOpen");
}

}  // namespace
}  // namespace tamsu::audio
