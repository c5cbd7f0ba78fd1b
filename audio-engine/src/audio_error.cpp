/*
 * Builds audio errors as a kind plus the parts that kind needs, and turns them into text only when
 * asked. Most factories go through `with_text`; the two that carry an I/O error fill the fields
 * themselves. `to_string` picks its prefix and fields by kind, so a factory and its case there
 * must agree on which fields are set.
 */
#include "tamsu/audio/audio_error.hpp"

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::audio {
AudioError AudioError::with_text(Kind kind, std::string text) {
  AudioError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

// Leaves `text_` unset: the message comes from `io_error_` alone, so `text()` holds nothing of the
// cause.
AudioError AudioError::io(syncsafe::IoError error) {
  AudioError e;
  e.kind_ = Kind::Io;
  e.io_error_ = std::move(error);
  return e;
}

AudioError AudioError::wav(std::string message) { return with_text(Kind::Wav, std::move(message)); }

AudioError AudioError::invalid_frame(std::string text) {
  return with_text(Kind::InvalidFrame, std::move(text));
}

AudioError AudioError::pipewire(std::string text) {
  return with_text(Kind::PipeWire, std::move(text));
}

AudioError AudioError::wasapi(std::string text) { return with_text(Kind::Wasapi, std::move(text)); }

AudioError AudioError::mac_audio(std::string text) {
  return with_text(Kind::MacAudio, std::move(text));
}

AudioError AudioError::subprocess(std::string text) {
  return with_text(Kind::Subprocess, std::move(text));
}

AudioError AudioError::source_not_found(std::string text) {
  return with_text(Kind::SourceNotFound, std::move(text));
}

// `text_` holds just the track's name here, such as "mic", not a message; the sentence is put
// together in `to_string`.
AudioError AudioError::track_file_open(std::filesystem::path path, std::string track,
                                       syncsafe::IoError source) {
  AudioError e;
  e.kind_ = Kind::TrackFileOpen;
  e.path_ = std::move(path);
  e.text_ = std::move(track);
  e.io_error_ = std::move(source);
  return e;
}

AudioError AudioError::not_implemented(std::string facility) {
  return with_text(Kind::NotImplemented, std::move(facility));
}

std::string AudioError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("audio I/O: {}", io_error_.display());
    case Kind::Wav:
      return fmt::format("WAV: {}", text_);
    case Kind::InvalidFrame:
      return fmt::format("invalid frame: {}", text_);
    case Kind::PipeWire:
      return fmt::format("PipeWire: {}", text_);
    case Kind::Wasapi:
      return fmt::format("WASAPI: {}", text_);
    case Kind::MacAudio:
      return fmt::format("macOS audio: {}", text_);
    case Kind::Subprocess:
      return fmt::format("subprocess: {}", text_);
    case Kind::SourceNotFound:
      return fmt::format("source not found: {}", text_);
    case Kind::TrackFileOpen:
      // A Linux path is raw bytes and need not be valid UTF-8, so it is converted before it joins
      // the message.
      return fmt::format("cannot open the {} track file {}: {}", text_,
                         common::utf8_lossy(path_.native()), io_error_.display());
    case Kind::NotImplemented:
      return fmt::format("audio backend not yet implemented on this platform: {}", text_);
  }
  // Reached only by a value outside the cases above. With no default case, compilers can warn
  // about a kind left out.
  return {};
}

std::string_view audio_error_kind_name(AudioError::Kind kind) {
  // Indexed by the enum's value, so the order must match `Kind`: value 0 gives "Io", 8 gives
  // "TrackFileOpen". A new kind needs its name at the same position.
  constexpr std::string_view names[] = {
      "Io",       "Wav",        "InvalidFrame",   "PipeWire",      "Wasapi",
      "MacAudio", "Subprocess", "SourceNotFound", "TrackFileOpen", "NotImplemented"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace tamsu::audio
