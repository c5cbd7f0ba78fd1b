/*
 * Writes records to a daily file and to the console. RootOutput asks each output whether it wants
 * a record, and each one formats it and writes it under its own mutex. FileOutput picks the file
 * by local date, checks the day's size budget and then appends. Its own failures go straight to a
 * descriptor and not through the logger, which would lead back into the same lock.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

// A smaller number is a more severe level: with max Warn, Error passes and Info does not.
bool passes(Level level, Level max) { return static_cast<int>(level) <= static_cast<int>(max); }

std::string date_text(const common::CivilTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

}  // namespace

// A single write may take just part of the data, so the loop goes on with the rest and repeats a
// call that a signal interrupted.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A result of zero leaves errno untouched, so it is set here; the caller's report would
      // otherwise name some older error.
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The members read options_, not the parameter, which is already moved from. That relies on
// options_ being declared first. The clock is kept by reference and has to outlive this object.
FileOutput::FileOutput(FileOutputOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : common::real_clock()),
      base_(options_.verbose ? Level::Debug : Level::Info) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

// A cap can narrow the base level but not widen it: with verbose on, the base lets Debug through,
// yet "http" stays at Info.
bool FileOutput::enabled(Level level, std::string_view target) const {
  if (!passes(level, base_)) return false;
  std::optional<Level> cap = file_level_cap(target);
  return !cap || passes(level, *cap);
}

std::filesystem::path FileOutput::path_for(const common::CivilTime& local_time) const {
  return options_.logs_dir / log_file_name(options_.machine_label, local_time);
}

void FileOutput::write(const Record& record) {
  // The time is read under the lock so that lines stay in time order and a
  // record from just before midnight cannot reopen yesterday's file.
  std::lock_guard lock(mutex_);
  common::CivilTime now = common::local_civil_now(clock_);
  // The same time stamps the line and picks the file, so a record cannot carry one date and land
  // in the file of another.
  std::string line = format_file_line(record, now);
  line.push_back('\n');
  if (!open_for(now)) return;
  if (bytes_ + line.size() > options_.max_day_bytes) {
    if (cap_noted_) return;
    cap_noted_ = true;
    std::string message = fmt::format(
        "log file reached its size limit of {} bytes; further records of this day are dropped",
        options_.max_day_bytes);
    // The note is formatted and appended directly, because logging it would come back to this
    // method and lock mutex_ again. It also skips the size check, so the file may pass its limit
    // by this line.
    std::string note =
        format_file_line(Record{Level::Warn, "tamsu::logging", __FILE__, __LINE__, message}, now);
    note.push_back('\n');
    append(note);
    return;
  }
  append(line);
}

bool FileOutput::open_for(const common::CivilTime& local_time) {
  std::string date = date_text(local_time);
  // With the same date but no open file, the last attempt failed. Each record then tries again,
  // which is how logging resumes once the folder is usable.
  if (fd_ >= 0 && date == date_) return true;
  if (date != date_) {
    // A new day: its own file, its own size budget, and a fresh report.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    date_ = date;
    cap_noted_ = false;
    failure_reported_ = false;
  }
  path_ = path_for(local_time);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    report("open", errno);
    return false;
  }
  struct stat st {};
  // Text from earlier runs on the same day counts towards the budget, since the file is opened for
  // appending.
  bytes_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
  return true;
}

bool FileOutput::append(const std::string& line) {
  if (!write_all(fd_, line)) {
    report("write", errno);
    return false;
  }
  bytes_ += line.size();
  // A successful write ends the run of failures, so a later one is reported again.
  failure_reported_ = false;
  return true;
}

// One report per run of failures, so a full disk does not turn every record
// into a line on the console.
void FileOutput::report(const std::string& what, int error) {
  if (failure_reported_) return;
  failure_reported_ = true;
  std::string text = fmt::format("tamsu log: cannot {} {}: {}; records are dropped\n", what,
                                 path_.string(), std::strerror(error));
  write_all(options_.report_fd, text);
}

ConsoleOutput::ConsoleOutput(int fd) : fd_(fd) {}

bool ConsoleOutput::enabled(Level level) const { return passes(level, Level::Warn); }

void ConsoleOutput::write(const Record& record) {
  std::optional<std::string> line = format_console_line(record);
  if (!line) return;
  // The line feed joins the text before the call so that a line normally goes out in one write.
  line->push_back('\n');
  std::lock_guard lock(mutex_);
  // Nowhere is left to report a failing standard error; the record is dropped.
  write_all(fd_, *line);
}

RootOutput::RootOutput(FileOutputOptions file, int console_fd)
    : file_(std::move(file)), console_(console_fd) {}

bool RootOutput::enabled(Level level, std::string_view target) const {
  // True when at least one output wants the record, so write has to ask each again: Info of
  // "tamsu::app" passes the file but not the console.
  return file_.enabled(level, target) || console_.enabled(level);
}

void RootOutput::write(const Record& record) {
  if (file_.enabled(record.level, record.target)) file_.write(record);
  if (console_.enabled(record.level)) console_.write(record);
}

}  // namespace tamsu::log
