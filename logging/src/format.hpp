// The pieces of the log outputs that init_logging puts together, apart so
// they are tested one by one: the level caps of library targets, file and
// console lines, file names and the clean-up of old files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/common/clock.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::log {

// The file's cap for a target, if one of the targets above covers it.
std::optional<Level> file_level_cap(std::string_view target);

// A day's file stops growing here, so that a warning repeated in a loop
// cannot fill the disk; one line in the file says so.
inline constexpr std::uint64_t kMaxDayFileBytes = 64ull * 1024 * 1024;

// Log files whose last change is older than this are deleted at start-up.
inline constexpr std::chrono::seconds kLogRetention{604800};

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
void remove_old_log_files(const std::filesystem::path& logs_dir,
                          std::chrono::system_clock::time_point now);

}  // namespace tamsu::log
