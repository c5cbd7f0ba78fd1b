// The seam through which tests make a file write or rename fail, to stop a
// multi-file change at each of its steps as a crash would. Only the testing
// target installs an injector; without one the check is one atomic load.
#pragma once

#include <filesystem>
#include <optional>

#include "tamsu/syncsafe/io_error.hpp"

namespace tamsu::syncsafe::detail {

// A write that is not flushed before it returns is told apart, so a test
// can see which files a power loss could take back.
enum class FileStep { Write, UnsyncedWrite, Rename };

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // The error the step fails with, or nothing to let it run. Called from
  // any thread that writes.
  virtual std::optional<IoError> before(FileStep step, const std::filesystem::path& path) = 0;
};

// Null removes the injector. The caller keeps the injector alive until it
// has removed it.
void install_fault_injector(FaultInjector* injector);
std::optional<IoError> injected_fault(FileStep step, const std::filesystem::path& path);

}  // namespace tamsu::syncsafe::detail
