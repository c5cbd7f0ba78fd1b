// Fails the Nth file write or rename of the process (counted together, from
// 1) and every one after it while it is installed, as a crash at that step
// would stop them, so a test can stop a multi-file change at each of its
// steps and look at what a restart would find. Only steps on paths inside
// `under` are counted.
//
//   for (std::size_t n = 1;; ++n) {
//     syncsafe::testing::WriteFaults faults(dir, n);
//     auto done = change_something(dir);
//     if (!faults.fired()) { ASSERT_TRUE(done); break; }
//     check_what_a_restart_finds(dir);
//   }
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::syncsafe::testing {

class WriteFaults {
 public:
  WriteFaults(std::filesystem::path under, std::size_t fail_at);
  ~WriteFaults();
  WriteFaults(const WriteFaults&) = delete;
  WriteFaults& operator=(const WriteFaults&) = delete;

  // Whether the Nth step came and was failed.
  bool fired() const;
  // Steps counted so far.
  std::size_t steps() const;
  // The path of the Nth step.
  std::optional<std::filesystem::path> failed_path() const;
  // The files written (or tried) without being flushed to the disk, in
  // order: what a power loss could take back. An atomic write names its
  // temporary sibling.
  std::vector<std::filesystem::path> unsynced_writes() const;

 private:
  class Injector;
  std::unique_ptr<Injector> injector_;
};

}  // namespace tamsu::syncsafe::testing
