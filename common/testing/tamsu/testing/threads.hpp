// For tests: how many threads of this process carry a name (their
// /proc/self/task/*/comm).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tamsu::testing {

inline int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace tamsu::testing
