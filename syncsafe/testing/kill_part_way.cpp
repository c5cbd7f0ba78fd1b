#include "tamsu/syncsafe/kill_part_way.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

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
  // Watched for a time, not a count of looks: on a busy machine the child
  // (at the same priority as this loop) may not start its work before a
  // fixed number of looks is spent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::uint64_t round = 0; !caught; ++round) {
    if (round % 64 == 0) {
      if (::waitpid(child, &status, WNOHANG) == child)
        return std::unexpected(fmt::format("the child ended before a kill caught it: {}", status));
      if (std::chrono::steady_clock::now() > deadline) break;
    }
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
