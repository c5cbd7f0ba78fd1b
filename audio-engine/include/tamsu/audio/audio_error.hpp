// The one error of the audio engine: capture, the device snapshot, the sound
// server's command-line clients, the WAV frame writer, resampling and
// denoising all fail with it. Callers above the engine only ever turn it into
// text (`to_string`, or `{}` in a format string); the texts are fixed because
// they reach log lines and the recorder's own error display.
//
//   return std::unexpected(AudioError::pipewire("control channel closed"));
//   ...
//   TAMSU_WARN(kTarget, "capture failed: {}", error);  // "PipeWire: control channel closed"
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::audio {

class AudioError {
 public:
  // In declaration order; the display templates are in `to_string`.
  enum class Kind : std::uint8_t {
    Io,
    Wav,
    InvalidFrame,
    PipeWire,
    Wasapi,
    MacAudio,
    Subprocess,
    SourceNotFound,
    TrackFileOpen,
    NotImplemented,
  };

  // "audio I/O: {}"
  static AudioError io(syncsafe::IoError error);
  // "WAV: {}", with the WAV reader's or writer's own message.
  static AudioError wav(std::string message);
  // "invalid frame: {}"
  static AudioError invalid_frame(std::string text);
  // "PipeWire: {}"
  static AudioError pipewire(std::string text);
  // "WASAPI: {}" and "macOS audio: {}": the capture back ends of other
  // systems; nothing on Linux raises them.
  static AudioError wasapi(std::string text);
  static AudioError mac_audio(std::string text);
  // "subprocess: {}"
  static AudioError subprocess(std::string text);
  // "source not found: {}"
  static AudioError source_not_found(std::string text);
  // "cannot open the {track} track file {path}: {source}"; `track` is "mic"
  // or "system".
  static AudioError track_file_open(std::filesystem::path path, std::string track,
                                    syncsafe::IoError source);
  // "audio backend not yet implemented on this platform: {}"
  static AudioError not_implemented(std::string facility);

  Kind kind() const { return kind_; }
  // The carried text of the text kinds, the WAV message, the track of
  // TrackFileOpen; empty for Io.
  const std::string& text() const { return text_; }
  // The I/O error of Io and TrackFileOpen.
  const syncsafe::IoError& io_error() const { return io_error_; }
  // The file of TrackFileOpen.
  const std::filesystem::path& path() const { return path_; }

  std::string to_string() const;

 private:
  static AudioError with_text(Kind kind, std::string text);

  Kind kind_ = Kind::Io;
  std::string text_;
  syncsafe::IoError io_error_;
  std::filesystem::path path_;
};

// "Io", "Wav", ... for diagnostics.
std::string_view audio_error_kind_name(AudioError::Kind kind);

}  // namespace tamsu::audio

template <>
struct fmt::formatter<tamsu::audio::AudioError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamsu::audio::AudioError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
