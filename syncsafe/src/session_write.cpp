#include "tamsu/syncsafe/session_write.hpp"

#include <algorithm>
#include <string>

#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::syncsafe {

std::expected<void, IoError> write_session_file_synced(const std::filesystem::path& path,
                                                       ByteView bytes, SessionSealing& sealing,
                                                       Sleeper& sleeper) {
  // Held across sealing, the write and its retries, so two writers of one
  // folder never interleave key creation and replacement.
  std::unique_ptr<SessionSealing::Hold> hold = sealing.lock_for_path(path);
  auto sealed = sealing.seal_for_path(path, bytes);
  if (!sealed) return std::unexpected(sealed.error());
  if (!sealed->has_value()) return write_atomic_synced(path, bytes, sleeper);
  return write_atomic_synced(path, **sealed, sleeper);
}

std::vector<std::expected<void, IoError>> write_session_files_synced(
    std::span<const AtomicWrite> files, SessionSealing& sealing, Sleeper& sleeper,
    const ForEachIndex& spread) {
  // A folder's lock is not re-entrant: one hold per session folder,
  // whatever number of its files the batch names (a path outside every
  // session is asked about alone). Taken in one order, so two batches never
  // wait on each other.
  std::vector<std::pair<std::string, std::size_t>> lockers;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto where = session_folder_of(files[i].target);
    std::string key = (where ? where->folder : files[i].target).lexically_normal().string();
    if (std::none_of(lockers.begin(), lockers.end(), [&](const auto& l) { return l.first == key; }))
      lockers.emplace_back(std::move(key), i);
  }
  std::sort(lockers.begin(), lockers.end());
  std::vector<std::unique_ptr<SessionSealing::Hold>> holds;
  for (const auto& locker : lockers)
    holds.push_back(sealing.lock_for_path(files[locker.second].target));

  std::vector<std::expected<void, IoError>> results(files.size());
  std::vector<std::optional<Bytes>> sealed(files.size());
  for_each_index(spread, files.size(), [&](std::size_t i) {
    auto bytes = sealing.seal_for_path(files[i].target, files[i].bytes);
    if (!bytes) {
      results[i] = std::unexpected(bytes.error());
      return;
    }
    sealed[i] = std::move(*bytes);
  });
  std::vector<AtomicWrite> writes;
  std::vector<std::size_t> written;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!results[i]) continue;
    // The batch below sees only the files that sealed: a copy whose file
    // did not is failed here, as the batch fails one whose file it did not
    // write.
    if (files[i].after_previous && i > 0 && !results[i - 1]) {
      results[i] = std::unexpected(results[i - 1].error());
      continue;
    }
    writes.push_back({files[i].target, sealed[i] ? ByteView(*sealed[i]) : files[i].bytes,
                      files[i].after_previous});
    written.push_back(i);
  }
  auto done = write_atomic_synced_all(writes, sleeper, spread);
  for (std::size_t k = 0; k < written.size(); ++k) results[written[k]] = std::move(done[k]);
  return results;
}

}  // namespace tamsu::syncsafe
