// Which other applications are capturing audio right now. The topology
// watcher registers every audio capture stream that another process opens
// (topology_linux.hpp); this drops the ones that belong to this program or
// to any process it started, which the watcher's own rule (only this
// program's process id) does not catch.
//
//   for (const CaptureApp& app : list_capturing_apps()) offer_to_record(app.label);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsu::audio {

struct CaptureApp {
  std::string label;  // the application's name, or "pid {}" when it gave none
  std::uint32_t pid = 0;
  bool operator==(const CaptureApp&) const = default;
};

// The two fields of "/proc/{pid}/stat" that tell descendants apart.
struct ProcStat {
  std::uint64_t start_time = 0;  // clock ticks since boot (field 22)
  std::uint32_t parent_pid = 0;  // field 4
  bool operator==(const ProcStat&) const = default;
};

// Reads a stat file's text from its last ")", so that a command name with
// spaces or parentheses does not shift the fields.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// "{proc_root}/{pid}/stat" read and parsed; none when the process is gone.
std::optional<ProcStat> read_proc_stat(const std::filesystem::path& proc_root, std::uint32_t pid);

// The registered capture streams of other applications, without those whose
// process is this program or one of its descendants.
std::vector<CaptureApp> list_capturing_apps();

// The entries whose process is neither `self_pid` nor a descendant of it,
// reading "{proc_root}/{pid}/stat" while climbing at most 63 parents per
// entry. An entry whose ancestry cannot be read, or whose parent started
// after it (a reused pid), stays.
std::vector<CaptureApp> without_own_processes(std::vector<CaptureApp> apps, std::uint32_t self_pid,
                                              const std::filesystem::path& proc_root);

}  // namespace tamsu::audio
