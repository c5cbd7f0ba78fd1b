#include "tamsu/syncsafe/leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tamsu/logging/log.hpp"
#include "temp_names.hpp"

namespace tamsu::syncsafe {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamsu::syncsafe";

// When the process of `pid` started, in seconds since the epoch; none when
// there is no such process or its start cannot be read.
std::optional<std::int64_t> process_start_seconds(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses: the
  // fields are counted from the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Field 22 (starttime) is the 20th after the name.
  for (int i = 0; i < 20 && fields >> field; ++i) {
    if (i == 19) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (!fields) return std::nullopt;
  std::ifstream system_stat("/proc/stat");
  for (std::string entry; std::getline(system_stat, entry);) {
    if (!entry.starts_with("btime ")) continue;
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (per_second <= 0) return std::nullopt;
    return std::strtoll(entry.c_str() + 6, nullptr, 10) +
           static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(per_second));
  }
  return std::nullopt;
}

// Whether a process that may be the file's writer still runs: one with its
// id that was already there when the file last changed. The start is known
// to the second at best, so a margin keeps a writer whose first write came
// in its first seconds.
bool writer_may_run(pid_t pid, std::int64_t changed_seconds) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  constexpr std::int64_t kStartMargin = 2;
  const std::optional<std::int64_t> started = process_start_seconds(pid);
  if (!started) return ::kill(pid, 0) == 0 || errno != ESRCH;
  return *started <= changed_seconds + kStartMargin;
}

}  // namespace

namespace detail {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string_view> temp_sibling_pid_digits(std::string_view name) {
  // Cut at dots from the right: "{name}.tmp.{pid}.{counter}".
  const std::size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const std::size_t middle = name.rfind('.', last - 1);
  if (middle == std::string_view::npos || !all_digits(name.substr(last + 1))) return std::nullopt;
  const std::string_view pid = name.substr(middle + 1, last - middle - 1);
  if (!all_digits(pid)) return std::nullopt;
  const std::string_view before = name.substr(0, middle);
  const std::size_t dot = before.rfind('.');
  if ((dot == std::string_view::npos ? before : before.substr(dot + 1)) != "tmp")
    return std::nullopt;
  return pid;
}

}  // namespace detail

std::optional<pid_t> temp_sibling_writer(std::string_view name) {
  const std::optional<std::string_view> digits = detail::temp_sibling_pid_digits(name);
  if (!digits) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), pid);
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return pid;
}

bool is_dead_temp_sibling(const fs::path& path, const common::Clock& clock) {
  const std::optional<pid_t> writer = temp_sibling_writer(path.filename().native());
  if (!writer) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::int64_t changed = info.st_mtim.tv_sec;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A change stamped in the future (a clock set back) is never old.
  if (now - changed < kTempSiblingQuiet.count()) return false;
  return !writer_may_run(*writer, changed);
}

std::uint64_t remove_dead_temp_siblings(const fs::path& folder, const common::Clock& clock,
                                        bool beneath) {
  std::vector<fs::path> dead;
  std::error_code ec;
  auto look_at = [&](const fs::directory_entry& entry) {
    std::error_code type_ec;
    if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) return;
    if (is_dead_temp_sibling(entry.path(), clock)) dead.push_back(entry.path());
  };
  if (beneath) {
    // Links, to folders among them, are never followed.
    for (fs::recursive_directory_iterator at(folder, fs::directory_options::none, ec), end;
         !ec && at != end; at.increment(ec))
      look_at(*at);
  } else {
    for (fs::directory_iterator at(folder, ec), end; !ec && at != end; at.increment(ec))
      look_at(*at);
  }
  std::uint64_t removed = 0;
  for (const fs::path& path : dead) {
    if (::unlink(path.c_str()) == 0) {
      TAMSU_INFO(kTarget, "removed {}, left by a writer that is gone", path.string());
      ++removed;
    } else if (errno != ENOENT) {
      TAMSU_WARN(kTarget, "could not remove {}, left by a writer that is gone: {}", path.string(),
                 std::generic_category().message(errno));
    }
  }
  return removed;
}

}  // namespace tamsu::syncsafe
