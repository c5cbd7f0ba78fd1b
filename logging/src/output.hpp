// The outputs init_logging installs: the daily file and the console.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "format.hpp"
#include "log_internal.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/logging/init.hpp"
#include "tamsu/logging/log.hpp"

namespace tamsu::log {

struct FileOutputOptions {
  std::filesystem::path logs_dir;
  std::string machine_label;
  bool verbose = false;
  const common::Clock* clock = nullptr;  // the real clock when null
  std::uint64_t max_day_bytes = kMaxDayFileBytes;
  int report_fd = 2;  // where the output's own write failures are told
};

// Appends file lines to "tamsu-{label}-{date}.log", switching to a new file
// with the first record of a new local day.
class FileOutput {
 public:
  explicit FileOutput(FileOutputOptions options);
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  bool enabled(Level level, std::string_view target) const;
  void write(const Record& record);

  std::filesystem::path path_for(const common::CivilTime& local_time) const;

 private:
  bool open_for(const common::CivilTime& local_time);
  bool append(const std::string& line);
  void report(const std::string& what, int error);

  FileOutputOptions options_;
  const common::Clock& clock_;
  Level base_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string date_;  // the local date of the open file, or of the last attempt
  std::filesystem::path path_;
  std::uint64_t bytes_ = 0;
  bool cap_noted_ = false;
  bool failure_reported_ = false;
};

// Warnings and errors of every target, one write per line.
class ConsoleOutput {
 public:
  explicit ConsoleOutput(int fd = 2);
  bool enabled(Level level) const;
  void write(const Record& record);

 private:
  int fd_;
  std::mutex mutex_;
};

class RootOutput : public Dispatch {
 public:
  RootOutput(FileOutputOptions file, int console_fd);
  bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;

 private:
  FileOutput file_;
  ConsoleOutput console_;
};

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view data);

}  // namespace tamsu::log
