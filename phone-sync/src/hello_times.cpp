/*
 * Keeps a small JSON file per computer that maps a device id to the Unix second of its last hello.
 * Recording and pruning both read the whole file, edit the map in memory and write the whole file
 * back under one mutex. A write that fails is logged and not returned, so callers go on without
 * knowing.
 */
#include "tamsu/phone_sync/hello_times.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "status_file.hpp"
#include "tamsu/common/lock_order.hpp"
#include "tamsu/common/unix_now.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tamsu::phone_sync";

// Held from the read to the write: two hellos at once would otherwise start from the same map, and
// the later write would drop the other's entry.
constinit common::RankedMutex hello_times_mutex{common::LockRank::SyncHelloTimes};

std::expected<void, syncsafe::IoError> write_times(const fs::path& path,
                                                   const records::HelloTimes& times) {
  const std::string bytes = records::encode_hello_times(times);
  return syncsafe::write_atomic(path, syncsafe::as_bytes(bytes));
}

}  // namespace

fs::path hello_times_path(const profile::AppState& state) {
  return state.profile_dir() / fmt::format("sync.{}.hellos.json", state.machine_slug());
}

// Takes no lock itself, since both writers call it with hello_times_mutex held.
records::HelloTimes read_hello_times(const fs::path& path) {
  const auto members = detail::read_status_object(path);
  if (!members) return {};
  records::HelloTimes times;
  for (const auto& [device, at] : *members) {
    // A fraction or exponent is read as a float and refused here, as is a
    // number past the signed range.
    const auto seconds = at.as_i64();
    // One bad value empties the result, entries already copied included: {"a":5,"x":1.5} reads as
    // no times at all.
    if (!seconds) return {};
    times[device] = *seconds;
  }
  return times;
}

void record_hello(const profile::AppState& state, std::string_view device_id) {
  const auto now = static_cast<std::int64_t>(common::unix_now_secs(state.clock()));
  const fs::path path = hello_times_path(state);
  std::expected<void, syncsafe::IoError> written;
  {
    std::lock_guard held(hello_times_mutex);
    records::HelloTimes times = read_hello_times(path);
    times.insert_or_assign(std::string(device_id), now);
    written = write_times(path, times);
  }
  if (!written)
    TAMSU_WARN(kTarget, "sync: hello from {} not recorded: {}", device_id,
               written.error().display());
}

void prune_hello_times(const profile::AppState& state, std::span<const std::string> keep) {
  const fs::path path = hello_times_path(state);
  std::expected<void, syncsafe::IoError> written;
  {
    std::lock_guard held(hello_times_mutex);
    records::HelloTimes times = read_hello_times(path);
    // Ids are compared exactly, so an empty keep clears the map and the file becomes {}.
    std::erase_if(times, [&](const auto& entry) {
      return std::find(keep.begin(), keep.end(), entry.first) == keep.end();
    });
    written = write_times(path, times);
  }
  if (!written) TAMSU_WARN(kTarget, "sync: hello times not pruned: {}", written.error().display());
}

}  // namespace tamsu::phone_sync
