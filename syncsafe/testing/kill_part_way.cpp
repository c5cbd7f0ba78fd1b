#include "tamsu/syncsafe/kill_part_way.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tamsu::syncsafe::testing {

namespace {

// A folder's link count is two and one per folder in it: one stat tells
// how many are left.
int folders_in(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_nlink) - 2;
}

}  // namespace

std::expected<void, std::string> kill_part_way(const std::vector<std::filesystem::path>& folders,
                                               int total, const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(std::string("fork failed"));
  if (child == 0) _exit(work() ? 0 : 3);
  bool caught = false;
  int status = 0;
  for (int round = 0; round < 5'000'000 && !caught; ++round) {
    if (round % 64 == 0 && ::waitpid(child, &status, WNOHANG) == child)
      return std::unexpected(fmt::format("the child ended before a kill caught it: {}", status));
    for (const std::filesystem::path& folder : folders) {
      const int left = folders_in(folder);
      if (left > 0 && left < total) caught = true;
    }
  }
  if (::kill(child, SIGKILL) != 0) return std::unexpected(std::string("kill failed"));
  if (::waitpid(child, &status, 0) != child) return std::unexpected(std::string("wait failed"));
  if (!caught) return std::unexpected(std::string("no folder was caught part way"));
  if (!WIFSIGNALED(status))
    return std::unexpected(fmt::format("the child ended by itself: {}", status));
  return {};
}

}  // namespace tamsu::syncsafe::testing
