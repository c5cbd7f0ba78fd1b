// Process-wide log outputs: a daily file in the profile's logs folder and
// the standard error stream, installed once at start-up behind the facade
// of log.hpp.
//
// File lines:    2026-03-14T09:12:03.517 [INFO  tamsu_app] message
// Console lines: [WARN tamsu::syncsafe] message
//
// The file takes info and above (debug too when verbose), except that the
// noisy library targets below are capped; the console takes warnings and
// errors of every target. A cap covers its target and every target below it
// ("http" covers "http::conn").
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/child_process.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::log {

// Targets of library code, and the highest level the file passes for each.
// The HTTP client, with its connection layers "http::conn" and "http::tls": info.
inline constexpr std::string_view kTargetHttp = "http";
// The window-system shell, with its web-view layer "shell::webview": info.
inline constexpr std::string_view kTargetShell = "shell";
// The bridge that turns structured tracing events into records: info.
inline constexpr std::string_view kTargetTracing = "tracing";
// whisper.cpp's and ggml's log callbacks (route_library_line): warning.
inline constexpr std::string_view kTargetWhisper = "whisper";
inline constexpr std::string_view kTargetGgml = "ggml";
// The denoiser's inference engine: "denoise_engine::core", "::model",
// "::stream" and "::linalg": warning.
inline constexpr std::string_view kTargetDenoiseEngine = "denoise_engine";
// The onnxruntime binding: warning.
inline constexpr std::string_view kTargetOrt = "ort";

struct LoggingError {
  std::string text;
};

// Creates the logs folder, installs the outputs for the rest of the process
// and deletes old log files. Gives today's file path, or "create logs dir: {}"
// or "install logger: {}" (a second call fails so; the first outputs stay).
[[nodiscard]] std::expected<std::filesystem::path, LoggingError> init_logging(
    const std::filesystem::path& logs_dir, bool verbose);

// Where a library log line comes from.
enum class LibrarySource { Whisper, Ggml };

// Turns one line of whisper.cpp's or ggml's log callback into a record of
// kTargetWhisper or kTargetGgml. `ggml_level` is the library's
// ggml_log_level (none 0, debug 1, info 2, warn 3, error 4, cont 5); `text`
// may be null. Safe to call from the libraries' own threads. Registering:
//   whisper_log_set([](ggml_log_level l, const char* t, void*) {
//     tamsu::log::route_library_line(tamsu::log::LibrarySource::Whisper, l, t); }, nullptr);
void route_library_line(LibrarySource source, int ggml_level, const char* text);

// Starts the desktop's opener "xdg-open" on `path` and returns once it has
// started; only a failure to start it is reported.
[[nodiscard]] std::expected<void, common::ChildError> open_with_xdg(
    const std::filesystem::path& path);

// The host name, or nothing when it cannot be read (the profile's machine
// name uses it too).
std::optional<std::string> read_host_name();

}  // namespace tamsu::log
