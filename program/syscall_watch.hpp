// For tests: what the calling thread does while a watch is active that a
// window thread must not: open, stat, rename or unlink files, write to or
// sync a file, start a process, or wait more than 10 ms on a lock or a
// condition. The counting versions of these calls of the C library are
// defined in this test program itself, so they stand in for the C
// library's for every library it links.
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

  // "open /path", "stat /path", "write fd 5", "fork", "lock wait 25 ms",
  // ... in call order.
  const std::vector<std::string>& seen() const;
};

}  // namespace tamsu::app::testing
