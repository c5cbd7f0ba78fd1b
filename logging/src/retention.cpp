/*
 * Deletes the program's log files whose modification time lies before `now` minus `kLogRetention`,
 * looking only at names directly in one folder. It reports nothing: a folder that can't be opened
 * ends the run, and a file that can't be examined or deleted is passed over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "format.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/logging/init.hpp"

namespace tamsu::log {
namespace {

// The second prefix ends in a dot, so plain "tamsu.log" doesn't match.
bool is_log_file_name(std::string_view name) {
  if (!common::is_valid_utf8(name)) return false;
  if (name.starts_with("tamsu-") && name.ends_with(".log")) return true;
  return name.starts_with("tamsu.log.");
}

}  // namespace

void remove_old_log_files(const std::filesystem::path& logs_dir,
                          std::chrono::system_clock::time_point now) {
  const std::int64_t cutoff_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - kLogRetention).time_since_epoch())
          .count();
  std::error_code ec;
  std::filesystem::directory_iterator it(logs_dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& path = it->path();
    if (!is_log_file_name(path.filename().native())) continue;
    // lstat and unlink act on a link itself, never on what it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::int64_t modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // The comparison is strict, so a file modified exactly at the cutoff stays.
    if (modified_ns < cutoff_ns) ::unlink(path.c_str());
  }
}

}  // namespace tamsu::log
