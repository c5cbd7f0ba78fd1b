/*
 * Builds recording errors through named factories and formats the texts they carry. A factory sets
 * the kind and renders the whole message at once, so reading it later is a plain copy of stored
 * text. Some factories also keep the path or the underlying I/O or JSON error as data, for callers
 * that need more than the message. The free functions at the end do the shared formatting and turn
 * undecodable bytes into an I/O error.
 */
#include "tamsu/recording/errors.hpp"

#include <fmt/format.h>

#include "tamsu/common/utf8.hpp"

namespace tamsu::recording {

// Lossy, so for messages only: a byte that is not UTF-8 shows as U+FFFD. The errors that keep a
// path store the original, which can still be used to open the file.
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
  // The text has to be rendered before the path is moved into the error; after the move the
  // parameter no longer holds a dependable value.
  e.text_ = fmt::format("{}: {}", kSessionDirExistsText, display_path(dir));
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

RecordingError RecordingError::audio_engine(const audio::AudioError& error) {
  // Goes through the string overload, which adds the prefix; adding it here too would print it
  // twice.
  return audio_engine(error.to_string());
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
  // Both arguments are read here and moved from just below, so this line must stay ahead of the
  // moves.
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
  // The component ends up only in the text; no path is recorded, unlike the variant below that
  // takes one.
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

// Describes why bytes failed to decode as UTF-8, in one of two texts. A missing error length means
// the input ended inside a sequence that was good so far; a present one means a byte broke it.
syncsafe::IoError new_io_error(syncsafe::IoErrorKind kind, std::string_view bytes) {
  const std::optional<common::Utf8Error> bad = common::check_utf8(bytes);
  if (bad && !bad->error_length) {
    return syncsafe::IoError::with_message(
        kind, fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to));
  }
  // When the check finds nothing wrong, the index falls back to the input's size: three valid
  // bytes report index 3.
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
