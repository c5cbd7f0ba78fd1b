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

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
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

// The file's cap for a target, if one of the targets above covers it.
std::optional<Level> file_level_cap(std::string_view target);

// A day's file stops growing here, so that a warning repeated in a loop
// cannot fill the disk; one line in the file says so.
inline constexpr std::uint64_t kMaxDayFileBytes = 64ull * 1024 * 1024;

// Log files whose last change is older than this are deleted at start-up.
inline constexpr std::chrono::seconds kLogRetention{604800};

struct LoggingError {
  std::string text;
};

// Creates the logs folder, installs the outputs for the rest of the process
// and deletes old log files. Gives today's file path, or "create logs dir: {}"
// or "install logger: {}" (a second call fails so; the first outputs stay).
std::expected<std::filesystem::path, LoggingError> init_logging(const std::filesystem::path& logs_dir,
                                                                bool verbose);

// The host name, or nothing when it cannot be read.
std::optional<std::string> read_host_name();

// Label of this machine in log file names: "Office PC.local" gives
// "office-pc-local"; nothing or invalid UTF-8 gives "unknown-machine".
std::string machine_label(std::optional<std::string_view> host_name);

// "tamsu-{label}-{YYYY-MM-DD}.log" for the local date of `local_time`.
std::string log_file_name(std::string_view machine_label, const common::CivilTime& local_time);

// True for the two lines ggml prints while probing an accelerator back end
// this platform does not use.
bool is_harmless_ggml_line(std::string_view message);

// One file line (no line end) stamped with the given local time, or with the
// clock's local time now.
std::string format_file_line(const Record& record, const common::CivilTime& local_time);
std::string format_file_line(const Record& record, const common::Clock& clock);

// One console line (no line end); nothing for a harmless ggml line.
std::optional<std::string> format_console_line(const Record& record);

// Deletes "tamsu-*.log" and "tamsu.log.*" files in `logs_dir` last changed
// before now - kLogRetention. Every failure is ignored.
void remove_old_log_files(const std::filesystem::path& logs_dir, std::chrono::system_clock::time_point now);

// Where a library log line comes from.
enum class LibrarySource { Whisper, Ggml };

// Turns one line of whisper.cpp's or ggml's log callback into a record of
// kTargetWhisper or kTargetGgml. `ggml_level` is the library's
// ggml_log_level (none 0, debug 1, info 2, warn 3, error 4, cont 5); `text`
// may be null. Safe to call from the libraries' own threads. Registering:
//   whisper_log_set([](ggml_log_level l, const char* t, void*) {
//     tamsu::log::route_library_line(tamsu::log::LibrarySource::Whisper, l, t); }, nullptr);
void route_library_line(LibrarySource source, int ggml_level, const char* text);

// Starts the desktop's opener "xdg-open" on `path` and returns at once; only
// a failure to start it is reported.
std::expected<void, LoggingError> open_with_xdg(const std::filesystem::path& path);

}  // namespace tamsu::log
