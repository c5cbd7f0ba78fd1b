// Whether a process of this id is running: a signal 0 reaches it, or it is
// there and belongs to another user.
#pragma once

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace tamsu::common {

inline bool process_exists(std::uint32_t pid) {
  if (pid < 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace tamsu::common
