/*
 * Lists the applications that are capturing audio, leaving out this program and the processes it
 * started. The registry entries are flattened into a vector, and each entry's pid is then followed
 * upward through the parent pids in the stat files under `proc_root`. An app is dropped only when
 * that climb reaches our own pid; a stat file that can't be read or parsed ends the climb and
 * keeps the app.
 */
#include "tamsu/audio/capturing_apps.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tamsu/audio/topology_linux.hpp"
#include "text_parse.hpp"

namespace tamsu::audio {

namespace {

// Bounds the climb, so a loop among the parent pids can't keep it going forever.
constexpr int kMaxClimbs = 63;

// Whether `pid` is `self_pid` or one of its descendants, as far as the stat
// files tell.
bool belongs_to(std::uint32_t pid, std::uint32_t self_pid, const std::filesystem::path& proc_root) {
  std::uint32_t current = pid;
  for (int climbs = 0;; ++climbs) {
    if (current == self_pid) return true;
    const auto stat = read_proc_stat(proc_root, current);
    if (!stat) return false;
    if (stat->parent_pid == 0 || stat->parent_pid == current) return false;
    const auto parent = read_proc_stat(proc_root, stat->parent_pid);
    if (!parent) return false;
    // A parent that started after its child is a reused pid: the real parent
    // is gone, and with it the link to us.
    if (stat->start_time < parent->start_time || climbs >= kMaxClimbs) return false;
    current = stat->parent_pid;
  }
}

}  // namespace

// The command name may itself hold spaces and parentheses, so counting starts after the last ')'.
// There index 0 is the state, index 1 the parent pid (field 4) and index 19 the start time (field
// 22), hence the minimum of 20 words.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = detail::split_words(text.substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  auto parent = detail::parse_u32(fields[1]);
  auto start = detail::parse_u64(fields[19]);
  if (!parent || !start) return std::nullopt;
  return ProcStat{*start, *parent};
}

std::optional<ProcStat> read_proc_stat(const std::filesystem::path& proc_root, std::uint32_t pid) {
  std::ifstream in(proc_root / std::to_string(pid) / "stat", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return parse_proc_stat(text);
}

std::vector<CaptureApp> without_own_processes(std::vector<CaptureApp> apps, std::uint32_t self_pid,
                                              const std::filesystem::path& proc_root) {
  std::vector<CaptureApp> kept;
  for (CaptureApp& app : apps) {
    if (!belongs_to(app.pid, self_pid, proc_root)) kept.push_back(std::move(app));
  }
  return kept;
}

std::vector<CaptureApp> list_capturing_apps() {
  std::vector<CaptureApp> apps;
  for (auto& [id, app] : capture_app_registry_entries()) apps.push_back(std::move(app));
  return without_own_processes(std::move(apps), static_cast<std::uint32_t>(::getpid()), "/proc");
}

}  // namespace tamsu::audio
