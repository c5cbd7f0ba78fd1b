#include "tamsu/recording/errors.hpp"

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::recording {

AecError AecError::invalid_frame(std::uint64_t expected, std::uint64_t got) {
  AecError error;
  error.kind = Kind::InvalidFrame;
  error.expected = expected;
  error.got = got;
  return error;
}

AecError AecError::module(int code) {
  AecError error;
  error.kind = Kind::Module;
  error.module_code = code;
  return error;
}

std::string_view aec_module_error_name(int code) {
  switch (code) {
    case -2:
      return "Initialization failed";
    case -3:
      return "Unsupported component";
    case -4:
      return "Unsupported function";
    case -5:
      return "Null pointer";
    case -6:
      return "Bad parameter";
    case -7:
      return "Bad sample rate";
    case -8:
      return "Invalid data length";
    case -9:
      return "Invalid number of channels";
    case -10:
      return "File error";
    case -11:
      return "Stream parameter not set";
    case -12:
      return "Feature not enabled";
    default:
      return "Unspecified error";
  }
}

std::string AecError::to_string() const {
  if (kind == Kind::InvalidFrame)
    return fmt::format("invalid frame: expected {} samples, got {}", expected, got);
  return fmt::format("audio processing module: WebRTC AudioProcessing error: {}",
                     aec_module_error_name(module_code));
}

std::string display_path(const std::filesystem::path& path) {
  return common::utf8_lossy(path.native());
}

RecordingError RecordingError::invalid_transition(records::RecorderState from,
                                                  records::RecorderState to) {
  RecordingError e;
  e.kind_ = Kind::InvalidTransition;
  e.text_ =
      fmt::format("invalid state transition: {} -> {}", records::recorder_state_display_name(from),
                  records::recorder_state_display_name(to));
  return e;
}

RecordingError RecordingError::session_dir_exists(std::filesystem::path dir) {
  RecordingError e;
  e.kind_ = Kind::SessionDirExists;
  e.text_ = fmt::format("session directory already exists: {}", display_path(dir));
  e.path_ = std::move(dir);
  return e;
}

RecordingError RecordingError::session_dir_not_found(std::filesystem::path dir) {
  RecordingError e;
  e.kind_ = Kind::SessionDirNotFound;
  e.text_ = fmt::format("session directory not found: {}", display_path(dir));
  e.path_ = std::move(dir);
  return e;
}

RecordingError RecordingError::worker_died() {
  RecordingError e;
  e.kind_ = Kind::WorkerDied;
  e.text_ = "worker thread panicked or exited unexpectedly";
  return e;
}

RecordingError RecordingError::audio_engine(std::string text) {
  RecordingError e;
  e.kind_ = Kind::AudioEngine;
  e.text_ = fmt::format("audio-engine error: {}", text);
  return e;
}

RecordingError RecordingError::aec(const AecError& error) {
  RecordingError e;
  e.kind_ = Kind::Aec;
  e.text_ = fmt::format("aec error: {}", error.to_string());
  return e;
}

RecordingError RecordingError::io(std::filesystem::path path, syncsafe::IoError error) {
  RecordingError e;
  e.kind_ = Kind::Io;
  e.text_ = recorder_error_message(path, error);
  e.path_ = std::move(path);
  e.io_error_ = std::move(error);
  return e;
}

RecordingError RecordingError::no_diarization_run(std::filesystem::path dir) {
  RecordingError e;
  e.kind_ = Kind::NoDiarizationRun;
  e.text_ = fmt::format("no diarization run numbers the speakers of {}", display_path(dir));
  e.path_ = std::move(dir);
  return e;
}

RecordingError RecordingError::manifest(json::JsonError error) {
  RecordingError e;
  e.kind_ = Kind::Manifest;
  e.text_ = recorder_error_message(error);
  e.json_error_ = std::move(error);
  return e;
}

RecordingError RecordingError::wav(std::string component, std::string text) {
  RecordingError e;
  e.kind_ = Kind::Wav;
  e.text_ = fmt::format("{} (wav) error: {}", component, text);
  return e;
}

RecordingError RecordingError::wav_at(std::filesystem::path path, std::string text) {
  RecordingError e;
  e.kind_ = Kind::WavAt;
  e.text_ = fmt::format("wav {}: {}", display_path(path), text);
  e.path_ = std::move(path);
  return e;
}

RecordingError RecordingError::unsupported_schema(std::string session_id, std::uint32_t found,
                                                  std::uint32_t expected) {
  RecordingError e;
  e.kind_ = Kind::UnsupportedSchema;
  e.text_ = fmt::format("session {}: manifest schema v{} unsupported (expected v{})", session_id,
                        found, expected);
  return e;
}

std::string RecordingError::to_string() const { return text_; }

syncsafe::IoError new_io_error(syncsafe::IoErrorKind kind, std::string_view bytes) {
  const std::optional<common::Utf8Error> bad = common::check_utf8(bytes);
  if (bad && !bad->error_length) {
    return syncsafe::IoError::with_message(
        kind, fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to));
  }
  return syncsafe::IoError::with_message(kind, fmt::format("invalid utf-8 sequence from index {}",
                                                           bad ? bad->valid_up_to : bytes.size()));
}

std::string recorder_error_message(const std::filesystem::path& path,
                                   const syncsafe::IoError& error) {
  return fmt::format("io error at {}: {}", display_path(path), error.display());
}

std::string recorder_error_message(const json::JsonError& error) {
  return fmt::format("manifest decode/encode error: {}", error.to_string());
}

}  // namespace tamsu::recording
