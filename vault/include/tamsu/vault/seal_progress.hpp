// How far the sealing of the library has come, per profile: the sealing
// migration reports after each session folder, `encryption_status` reads.
// One table for the process; entries are only ever overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace tamsu::vault {

struct SealProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const SealProgress&) const = default;
};

class SealProgressTable {
 public:
  using Announce = std::function<void(std::uint64_t done, std::uint64_t total)>;

  // Stores the pair, then calls `announce` (when given) with the table
  // unlocked, so a slow announcement never holds up a reader.
  void report(const std::filesystem::path& profile_dir, std::uint64_t done, std::uint64_t total,
              const Announce& announce);
  // (0, 0) for a profile that never reported.
  SealProgress progress_for(const std::filesystem::path& profile_dir) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, SealProgress> entries_;
};

// The process's table.
SealProgressTable& seal_progress_table();

}  // namespace tamsu::vault
