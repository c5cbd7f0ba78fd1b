// The error of every recorder and session-file operation. Its texts reach
// log lines and, through the command layer, the messages users see, so they
// are fixed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/audio/audio_error.hpp"
#include "tamsu/audio/echo_canceller.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/records/recorder_state.hpp"
#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::recording {

// The echo canceller's error (the audio engine's).
using AecError = audio::AecError;
using audio::aec_module_error_name;

class RecordingError {
 public:
  enum class Kind : std::uint8_t {
    InvalidTransition,
    SessionDirExists,
    SessionDirNotFound,
    WorkerDied,
    AudioEngine,
    Aec,
    Io,
    NoDiarizationRun,
    Manifest,
    Wav,
    WavAt,
    // A manifest this build cannot read (its layout version is newer).
    UnsupportedSchema,
  };

  // The display names of the states: "invalid state transition: Idle -> Paused".
  static RecordingError invalid_transition(records::RecorderState from, records::RecorderState to);
  // "session directory already exists: {dir}": the start's one mkdir found
  // the name taken, and nothing of the folder was touched.
  static RecordingError session_dir_exists(std::filesystem::path dir);
  static constexpr std::string_view kSessionDirExistsText = "session directory already exists";
  static RecordingError session_dir_not_found(std::filesystem::path dir);
  static RecordingError worker_died();
  // The audio engine's error, by its display text.
  static RecordingError audio_engine(std::string text);
  static RecordingError audio_engine(const audio::AudioError& error);
  static RecordingError aec(const AecError& error);
  static RecordingError io(std::filesystem::path path, syncsafe::IoError error);
  static RecordingError no_diarization_run(std::filesystem::path dir);
  static RecordingError manifest(json::JsonError error);
  // The WAV component's name and error text make up `text`.
  static RecordingError wav(std::string component, std::string text);
  static RecordingError wav_at(std::filesystem::path path, std::string text);
  static RecordingError unsupported_schema(std::string session_id, std::uint32_t found,
                                           std::uint32_t expected);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of `Io`; meaningful for that kind only.
  const syncsafe::IoError& io_error() const { return io_error_; }
  const json::JsonError& json_error() const { return json_error_; }

  std::string to_string() const;

 private:
  Kind kind_ = Kind::WorkerDied;
  std::filesystem::path path_;
  std::string text_;
  syncsafe::IoError io_error_;
  json::JsonError json_error_;
};

// A path as display text; bytes that are not UTF-8 show as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// An InvalidData-style error for bytes that should have been UTF-8 text,
// naming where the first bad sequence starts.
syncsafe::IoError new_io_error(syncsafe::IoErrorKind kind, std::string_view bytes);

// The message the transcript layer shows for its deduplication failures, one
// per cause: "io error at {}: {}" and "manifest decode/encode error: {}".
std::string recorder_error_message(const std::filesystem::path& path,
                                   const syncsafe::IoError& error);
std::string recorder_error_message(const json::JsonError& error);

}  // namespace tamsu::recording

template <>
struct fmt::formatter<tamsu::recording::RecordingError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamsu::recording::RecordingError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
