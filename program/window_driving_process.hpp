// The program's process as a window test sees it from outside: found by
// its executable and profile, and killed as a power cut or the
// out-of-memory killer ends it.
#pragma once
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tamsu/audio/capturing_apps.hpp"
#include "window_driving_files.hpp"

namespace tamsu::shell::testing {

// The process of the program the driver started with this profile (its
// web processes share the environment but not the executable); 0 when none.
// A child it forks has its executable and environment too until the child
// runs its own program, and after the process numbers wrap it has a lower
// number than the program: of the matches, one whose parent is not a match,
// and of those the one that started first (a child left to init by an
// intermediate one starts after the program).
inline pid_t program_pid(const std::string& program, const std::filesystem::path& profile) {
  std::error_code error;
  const auto executable = std::filesystem::canonical(program, error);
  if (error) return 0;
  const std::string marker = "TAMSU_PROFILE_DIR=" + profile.string();
  std::map<pid_t, tamsu::audio::ProcStat> matches;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error) != executable) continue;
    const std::string environment = file_bytes(entry.path() / "environ");
    bool ours = false;
    std::size_t at = 0;
    for (std::size_t end; !ours && (end = environment.find('\0', at)) != std::string::npos;
         at = end + 1)
      ours = std::string_view(environment).substr(at, end - at) == marker;
    if (!ours) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = tamsu::audio::read_proc_stat("/proc", static_cast<std::uint32_t>(pid)))
      matches.emplace(pid, *stat);
  }
  pid_t found = 0;
  std::pair<bool, std::uint64_t> found_rank;
  for (const auto& [pid, stat] : matches) {
    const std::pair<bool, std::uint64_t> rank{matches.contains(static_cast<pid_t>(stat.parent_pid)),
                                              stat.start_time};
    if (found == 0 || rank < found_rank) {
      found = pid;
      found_rank = rank;
    }
  }
  return found;
}

// Ended once every thread of it is gone: a killed process's main thread
// is a zombie while its other threads still die, and with them go its
// files and the profile's lock, which the next start needs. A process
// reaped between the two looks below has ended too: its entry is gone.
inline bool process_ended(pid_t pid) {
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = file_bytes(proc / "stat");
  if (stat.empty()) return true;
  if (stat.find(") Z ") == std::string::npos) return false;
  std::error_code ec;
  const auto threads = std::distance(std::filesystem::directory_iterator(proc / "task", ec),
                                     std::filesystem::directory_iterator());
  return ec || threads <= 1;
}

// SIGKILL, and the wait until the process has ended (threads at
// background priority on busy processors take a while). A failure says
// why: the signal refused (with the process's state just before it, so a
// program that had already ended by itself shows as such) or a process
// still there after 30 s.
inline ::testing::AssertionResult kill_and_wait(pid_t pid) {
  if (pid <= 0) return ::testing::AssertionFailure() << "no process to kill (pid " << pid << ")";
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  const std::string before = file_bytes(proc / "stat");
  if (::kill(pid, SIGKILL) != 0) {
    const int error = errno;
    return ::testing::AssertionFailure()
           << "SIGKILL to " << pid << " refused: " << std::strerror(error)
           << (before.empty() ? std::string("; it had already gone")
                              : "; its state before: " + before);
  }
  // Not asked again once it has ended: a parent that reaps it then would
  // leave nothing to find, and its number may soon be another's.
  bool ended = process_ended(pid);
  for (int i = 0; i < 600 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = process_ended(pid);
  }
  if (!ended)
    return ::testing::AssertionFailure()
           << pid << " still there 30 s after SIGKILL: " << file_bytes(proc / "stat");
  return ::testing::AssertionSuccess();
}

}  // namespace tamsu::shell::testing
