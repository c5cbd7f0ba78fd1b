#include "tamsu/vault/seal_progress.hpp"

namespace tamsu::vault {

namespace {

// Paths compare by their components, and a trailing separator adds an empty
// one: "/p/profile/" and "/p/profile" must be the same profile.
std::filesystem::path entry_key(const std::filesystem::path& profile_dir) {
  std::filesystem::path key;
  for (const std::filesystem::path& part : profile_dir) {
    if (!part.empty()) key /= part;
  }
  return key;
}

}  // namespace

void SealProgressTable::report(const std::filesystem::path& profile_dir, std::uint64_t done,
                               std::uint64_t total, const Announce& announce) {
  {
    std::lock_guard lock(mutex_);
    entries_[entry_key(profile_dir)] = SealProgress{done, total};
  }
  if (announce) announce(done, total);
}

SealProgress SealProgressTable::progress_for(const std::filesystem::path& profile_dir) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(entry_key(profile_dir));
  if (found == entries_.end()) return {};
  return found->second;
}

SealProgressTable& seal_progress_table() {
  static SealProgressTable table;
  return table;
}

}  // namespace tamsu::vault
