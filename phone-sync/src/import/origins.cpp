#include "tamsu/phone_sync/origins.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/json/json.hpp"
#include "tamsu/library/file_cache.hpp"
#include "tamsu/library/pool.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/testing/origin_lookup.hpp"
#include "tamsu/recording/session_locks.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/sessions/session_removal.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::string>& failing_lookup() {
  static std::optional<std::string> name;
  return name;
}

// 0 when the name is free, 1 when taken, -1 when it cannot be looked up.
int lookup_name(const fs::path& path) {
  {
    std::lock_guard lock(seam_mutex());
    if (failing_lookup() && path.filename() == *failing_lookup()) return -1;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

bool is_directory_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<json::JsonValue> read_manifest_json(const fs::path& folder) {
  auto bytes = sealfile::read_session_file(folder / "manifest.json");
  if (!bytes) return std::nullopt;
  auto value = json::parse_json(syncsafe::as_text(*bytes));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// What a renumbered folder's manifest says of its origin (device, phone
// session), under the identity its manifest.json had when it was read.
struct OriginEntry {
  library::FileStamp manifest;
  std::optional<std::pair<std::string, std::string>> origin;
};
// By folder name, for one sessions folder.
using OriginEntries = std::map<std::string, OriginEntry, std::less<>>;

// Each index replaces its sessions folder's entries whole, so a removed
// folder drops out; a process rarely indexes more than one sessions folder.
constexpr std::size_t kIndexedFolders = 8;
struct OriginEntryCache {
  std::mutex mutex;
  std::map<std::string, OriginEntries> by_sessions_dir;
  std::atomic<std::uint64_t> manifest_reads{0};
};
OriginEntryCache& origin_entries() {
  static OriginEntryCache cache;
  return cache;
}

std::optional<std::pair<std::string, std::string>> origin_of(const json::JsonValue& manifest) {
  if (!manifest.as_object()) return std::nullopt;
  const json::JsonValue* device = manifest.find("origin_device");
  const json::JsonValue* session = manifest.find("origin_session");
  if (!device || !session || !device->as_string() || !session->as_string()) return std::nullopt;
  return std::pair{*device->as_string(), *session->as_string()};
}

}  // namespace

FolderOrigin folder_origin_device(const fs::path& folder) {
  if (!is_directory_followed(folder)) return {};
  auto manifest = read_manifest_json(folder);
  if (!manifest) return {FolderOrigin::Kind::Unreadable, {}};
  FolderOrigin origin{FolderOrigin::Kind::Origin, {}};
  if (const json::JsonValue* device = manifest->find("origin_device")) {
    if (const std::string* text = device->as_string()) origin.device = *text;
  }
  return origin;
}

std::optional<std::uint64_t> session_number(std::string_view name) {
  constexpr std::string_view kPrefix = "tamsu-";
  if (name.size() < kPrefix.size() + 1 || name.size() > kPrefix.size() + 12) return std::nullopt;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

OriginIndex index_sessions_by_origin(const fs::path& sessions_dir, const common::Clock& clock) {
  OriginEntryCache& cache = origin_entries();
  const std::string dir_key = library::path_key(sessions_dir);
  OriginEntries known;
  {
    std::lock_guard lock(cache.mutex);
    if (auto at = cache.by_sessions_dir.find(dir_key); at != cache.by_sessions_dir.end())
      known = at->second;
  }
  // A manifest changed within the second of its stat could keep that stat;
  // one written less than 2 s ago is read again next time.
  const auto trusted_until = std::chrono::system_clock::to_time_t(clock.wall_now()) - 2;
  OriginEntries seen;
  OriginIndex index;
  // The renumbered folders with a manifest, in listing order; those the
  // cache does not answer are read on the library's pool, since reading a
  // sealed manifest is mostly unwrapping its folder's key.
  struct Found {
    DirName entry;
    library::FileStamp stamp;
    std::optional<std::pair<std::string, std::string>> origin;
    bool read = false;
    bool readable = true;
  };
  std::vector<Found> found;
  std::vector<std::size_t> to_read;
  for (const DirName& entry : list_dir_names(sessions_dir)) {
    const auto number = session_number(entry.name);
    if (!number || *number < kFirstRenumberedId) continue;
    // Found only inside a folder (or a link to one): the one status call.
    library::FileStamp stamp = library::file_stamp(entry.path / "manifest.json");
    if (!stamp.file) continue;
    Found item{entry, std::move(stamp), std::nullopt};
    if (auto at = known.find(entry.name); at != known.end() && at->second.manifest == item.stamp) {
      item.origin = at->second.origin;
      seen.insert(known.extract(at));
    } else {
      item.read = true;
      to_read.push_back(found.size());
    }
    found.push_back(std::move(item));
  }
  library::for_each_on_library_pool(to_read.size(), [&](std::size_t i) {
    Found& item = found[to_read[i]];
    // What cannot be read (a sealed manifest while the vault is locked) is
    // read again next time.
    auto manifest = read_manifest_json(item.entry.path);
    if (!manifest) {
      item.readable = false;
      return;
    }
    item.origin = origin_of(*manifest);
  });
  cache.manifest_reads += to_read.size();
  for (Found& item : found) {
    if (!item.readable) continue;
    if (item.read && item.stamp.file->time.seconds <= trusted_until)
      seen.insert_or_assign(item.entry.name, OriginEntry{item.stamp, item.origin});
    if (item.origin) index[item.origin->first][item.origin->second] = item.entry.name;
  }
  std::lock_guard lock(cache.mutex);
  if (cache.by_sessions_dir.size() >= kIndexedFolders && !cache.by_sessions_dir.contains(dir_key))
    cache.by_sessions_dir.clear();
  cache.by_sessions_dir.insert_or_assign(dir_key, std::move(seen));
  return index;
}

std::string local_id_for(const OriginIndex& index, std::string_view device_id,
                         std::string_view phone_session) {
  if (auto phone = index.find(device_id); phone != index.end()) {
    if (auto local = phone->second.find(phone_session); local != phone->second.end()) {
      return local->second;
    }
  }
  return std::string(phone_session);
}

bool folder_holds_same_audio(const fs::path& sessions_dir, std::string_view candidate,
                             std::span<const DecodedChunk> chunks) {
  const fs::path folder = sessions_dir / candidate;
  const FolderOrigin origin = folder_origin_device(folder);
  if (origin.kind != FolderOrigin::Kind::Origin || origin.device.empty()) return false;
  for (const DecodedChunk& chunk : chunks) {
    auto local = audio::read_whole_wav_samples(folder / chunk_mic_wav_path(chunk.mic_path));
    if (!local || local->sample_rate != 16000 || local->samples != chunk.samples) return false;
  }
  return true;
}

std::vector<std::string> same_recording_candidates(
    const fs::path& sessions_dir, const OriginIndex& index, std::string_view phone_session,
    const std::set<std::string, std::less<>>& paired) {
  std::vector<std::string> named{std::string(phone_session)};
  for (const auto& [device, sessions] : index) {
    if (auto local = sessions.find(phone_session); local != sessions.end()) {
      named.push_back(local->second);
    }
  }
  std::vector<std::string> candidates;
  for (std::string& candidate : named) {
    const FolderOrigin origin = folder_origin_device(sessions_dir / candidate);
    if (origin.kind != FolderOrigin::Kind::Origin || origin.device.empty() ||
        paired.contains(origin.device)) {
      continue;
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::optional<std::string> find_same_recording(const fs::path& sessions_dir,
                                               const OriginIndex& index,
                                               std::string_view phone_session,
                                               std::span<const DecodedChunk> chunks,
                                               const std::set<std::string, std::less<>>& paired) {
  for (const std::string& candidate :
       same_recording_candidates(sessions_dir, index, phone_session, paired)) {
    if (folder_holds_same_audio(sessions_dir, candidate, chunks)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> free_session_id(const fs::path& sessions_dir, std::uint64_t number) {
  std::string name = fmt::format("tamsu-{}", number);
  if (lookup_name(sessions_dir / name) != 0) return std::nullopt;
  return name;
}

std::optional<std::string> new_import_session_id(const fs::path& sessions_dir) {
  for (std::uint64_t n = kFirstRenumberedId; n <= kLastRenumberedId; ++n) {
    if (auto name = free_session_id(sessions_dir, n)) return name;
  }
  return std::nullopt;
}

FolderRemoval remove_folder_of_phone(const fs::path& sessions_dir, std::string_view device_id,
                                     std::string_view local_id, const FolderOrigin& origin) {
  if (device_id.empty() || !origin.names(device_id)) return FolderRemoval::Kept;
  if (auto gone = sessions::remove_session_dir(sessions_dir, sessions_dir / local_id); !gone) {
    TAMSU_WARN("tamsu::phone_sync", "sync: session {} not removed: {}", local_id,
               gone.error().text);
    return FolderRemoval::Failed;
  }
  return FolderRemoval::Removed;
}

void clear_imported_marker(const PhoneInbox& inbox, std::string_view device_id,
                           std::string_view local_id) {
  if (auto cleared = remove_imported_marker(inbox, device_id, local_id); !cleared) {
    TAMSU_WARN("tamsu::phone_sync", "sync: import record {} not cleared: {}", local_id,
               inbox_error_name(cleared.error()));
  }
}

bool remove_imported_session(const PhoneInbox& inbox, const fs::path& sessions_dir,
                             std::string_view device_id, std::string_view local_id) {
  auto lifecycle = recording::lock_session_lifecycle();
  const FolderRemoval removal = remove_folder_of_phone(
      sessions_dir, device_id, local_id, folder_origin_device(sessions_dir / local_id));
  if (removal == FolderRemoval::Failed) return false;
  clear_imported_marker(inbox, device_id, local_id);
  return removal == FolderRemoval::Removed;
}

bool adopt_answered_session(const PhoneInbox& /*inbox*/, const fs::path& /*sessions_dir*/,
                            const OriginIndex& /*index*/, std::string_view /*new_device_id*/,
                            std::string_view /*phone_session*/, std::string_view /*audio_digest*/) {
  return false;
}

namespace testing {
void set_failing_lookup(std::optional<std::string> name) {
  std::lock_guard lock(seam_mutex());
  failing_lookup() = std::move(name);
}
std::uint64_t origin_manifest_reads() { return origin_entries().manifest_reads.load(); }
void forget_origin_entries() {
  std::lock_guard lock(origin_entries().mutex);
  origin_entries().by_sessions_dir.clear();
}
}  // namespace testing

}  // namespace tamsu::phone_sync
