#include "tamsu/phone_sync/origins.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "tamsu/audio/wav_reader.hpp"
#include "tamsu/json/json.hpp"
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

OriginIndex index_sessions_by_origin(const fs::path& sessions_dir) {
  OriginIndex index;
  for (const DirName& entry : list_dir_names(sessions_dir)) {
    const auto number = session_number(entry.name);
    if (!number || *number < kFirstRenumberedId) continue;
    if (!is_directory_followed(entry.path)) continue;
    auto manifest = read_manifest_json(entry.path);
    if (!manifest || !manifest->as_object()) continue;
    const json::JsonValue* device = manifest->find("origin_device");
    const json::JsonValue* session = manifest->find("origin_session");
    if (!device || !session || !device->as_string() || !session->as_string()) continue;
    index[*device->as_string()][*session->as_string()] = entry.name;
  }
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

bool remove_imported_session(const PhoneInbox& inbox, const fs::path& sessions_dir,
                             std::string_view device_id, std::string_view local_id) {
  auto lifecycle = recording::lock_session_lifecycle();
  const fs::path folder = sessions_dir / local_id;
  bool removed = false;
  if (folder_origin_device(folder).names(device_id)) {
    if (auto gone = sessions::remove_session_dir(sessions_dir, folder); !gone) {
      TAMSU_WARN("tamsu::phone_sync", "sync: session {} not removed: {}", local_id,
                 gone.error().text);
      return false;
    }
    removed = true;
  }
  if (auto cleared = remove_imported_marker(inbox, device_id, local_id); !cleared) {
    TAMSU_WARN("tamsu::phone_sync", "sync: import record {} not cleared: {}", local_id,
               inbox_error_name(cleared.error()));
  }
  return removed;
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
}  // namespace testing

}  // namespace tamsu::phone_sync
