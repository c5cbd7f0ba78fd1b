#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tamsu/logging/init.hpp"

extern char** environ;

namespace tamsu::log {

std::expected<void, LoggingError> open_with_xdg(const std::filesystem::path& path) {
  // The path is one argument of its own, never parsed by a shell.
  std::string program = "xdg-open";
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    return std::unexpected(LoggingError{fmt::format("start xdg-open: {}", std::strerror(error))});
  }
  // Reaped in the background so the caller does not wait and no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tamsu::log
