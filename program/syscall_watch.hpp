// For tests: counts the files the calling thread opens and the processes it
// starts while a watch is active. The counting versions of open, fopen,
// opendir, fork and posix_spawn are defined in this test program itself, so
// they stand in for the C library's for every library it links.
#pragma once

#include <string>
#include <vector>

namespace tamsu::app::testing {

class SyscallWatch {
 public:
  SyscallWatch();
  ~SyscallWatch();
  SyscallWatch(const SyscallWatch&) = delete;
  SyscallWatch& operator=(const SyscallWatch&) = delete;

  // "open /path", "fork", ... in call order.
  const std::vector<std::string>& seen() const;
};

}  // namespace tamsu::app::testing
