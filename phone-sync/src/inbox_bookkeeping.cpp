#include "tamsu/phone_sync/inbox_bookkeeping.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "tamsu/json/json.hpp"
#include "tamsu/logging/log.hpp"
#include "tamsu/phone_sync/inbox_paths.hpp"
#include "tamsu/phone_sync/testing/tombstone_draws.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/sync_claim.hpp"
#include "tamsu/records/sync_tombstone.hpp"
#include "tamsu/syncsafe/files.hpp"

namespace tamsu::phone_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBookkeepingLog = "tamsu::phone_sync";

std::expected<void, InboxError> remove_regular_file(const fs::path& path) {
  if (!detail::is_regular_no_follow(path)) return {};
  auto removed = syncsafe::remove_file_retrying(path);
  if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
    return std::unexpected(InboxError::Io);
  return {};
}

std::expected<void, InboxError> write_synced(const fs::path& path, std::string_view text) {
  if (auto made = detail::make_folders(path.parent_path()); !made) return made;
  if (!syncsafe::write_atomic_synced(path, syncsafe::as_bytes(text)))
    return std::unexpected(InboxError::Io);
  return {};
}

// A compact JSON object of texts and nothing after it but white space.
std::optional<records::TextMap> read_text_map(const fs::path& path) {
  auto text = syncsafe::read_to_string_retrying(path);
  if (!text) return std::nullopt;
  auto value = json::parse_json(*text);
  if (!value || value->as_object() == nullptr) return std::nullopt;
  records::TextMap map;
  for (const auto& [key, member] : *value->as_object()) {
    if (member.as_string() == nullptr) return std::nullopt;
    map.emplace(key, *member.as_string());
  }
  return map;
}

// The "{session}.json" entries of each phone folder of an area.
template <typename Visit>
void visit_session_files(const PhoneInbox& inbox, std::string_view area, Visit visit) {
  for (const fs::path& phone_dir : inbox.list_subdirs(area)) {
    for (const auto& entry : list_dir_names(phone_dir)) {
      constexpr std::string_view suffix = ".json";
      if (!entry.name.ends_with(suffix)) continue;
      const std::string_view stem =
          std::string_view(entry.name).substr(0, entry.name.size() - suffix.size());
      if (!is_session_name(stem)) continue;
      visit(std::string(stem), entry.path);
    }
  }
}

// What this process gave out, per inbox, and whether the stored tombstones
// were looked at yet.
struct SeqMemory {
  std::uint64_t last_given = 0;
  bool scanned = false;
};
std::mutex seq_mutex;
std::map<fs::path, SeqMemory>& seq_memory() {
  static std::map<fs::path, SeqMemory> memory;
  return memory;
}

std::optional<std::uint64_t> parse_counter(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The largest `seq` among the stored tombstones this desktop issued.
std::uint64_t largest_own_seq(const PhoneInbox& inbox, std::string_view own_device_id) {
  std::uint64_t largest = 0;
  for (const auto& entry : list_dir_names(inbox.dir() / "tombstones")) {
    if (!detail::is_regular_no_follow(entry.path)) continue;
    auto text = syncsafe::read_to_string_retrying(entry.path);
    if (!text) continue;
    auto record = records::decode_tombstone_body(*text);
    if (record && record->origin == own_device_id) largest = std::max(largest, record->seq);
  }
  return largest;
}

}  // namespace

common::RankedMutex& inbox_lock() {
  static common::RankedMutex mutex{common::LockRank::SyncInbox};
  return mutex;
}

bool read_claim_file(const PhoneInbox& inbox, std::string_view phone, std::string_view session) {
  if (!records::is_phone_session_id(session)) return false;
  if (detail::is_real_folder(inbox.phone_sessions_dir(phone) / std::string(session))) return true;
  auto claim = records::claim_file_path(inbox.dir(), phone, session);
  return claim && detail::is_regular_no_follow(*claim);
}

std::expected<void, InboxError> remove_claim_file(const PhoneInbox& inbox, std::string_view phone,
                                                  std::string_view session) {
  // The caller has tested the session; a name that is no phone id has no
  // claim file to remove.
  auto claim = records::claim_file_path(inbox.dir(), phone, session);
  if (!claim) return {};
  return remove_regular_file(*claim);
}

bool claim_is_older_than(const PhoneInbox& inbox, std::string_view phone, std::string_view session,
                         std::chrono::nanoseconds age, const common::Clock& clock) {
  auto claim = records::claim_file_path(inbox.dir(), phone, session);
  if (!claim) return false;
  struct stat info {};
  if (::stat(claim->c_str(), &info) != 0) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto now = clock.wall_now();
  if (changed > now) return false;
  return now - changed > age;
}

std::expected<void, InboxError> drop_staged_session(const PhoneInbox& inbox, std::string_view phone,
                                                    std::string_view session) {
  if (!is_session_name(session)) return std::unexpected(InboxError::BadName);
  if (auto removed = remove_claim_file(inbox, phone, session); !removed) return removed;
  return detail::remove_folder_if_present(inbox.phone_sessions_dir(phone) / std::string(session));
}

fs::path refusal_file_path(const PhoneInbox& inbox, std::string_view phone,
                           std::string_view session) {
  return inbox.dir() / "refused" / phone_folder_name(phone) / fmt::format("{}.json", session);
}

std::expected<void, InboxError> write_refusal(const PhoneInbox& inbox, std::string_view session,
                                              const records::Refusal& refusal) {
  if (!is_session_name(session)) return std::unexpected(InboxError::BadName);
  std::string text = "{\"device_id\":";
  json::append_json_string(text, refusal.device_id);
  text += ",\"reason\":";
  json::append_json_string(text, records::refusal_reason_name(refusal.reason));
  text += ",\"inputs\":";
  records::serialize_string_map(text, refusal.inputs);
  text += "}";
  if (auto wrote = write_synced(refusal_file_path(inbox, refusal.device_id, session), text); !wrote)
    return wrote;
  return drop_staged_session(inbox, refusal.device_id, session);
}

std::optional<records::Refusal> read_refusal(const PhoneInbox& inbox, std::string_view phone,
                                             std::string_view session) {
  if (!is_session_name(session)) return std::nullopt;
  auto text = syncsafe::read_to_string_retrying(refusal_file_path(inbox, phone, session));
  if (!text) return std::nullopt;
  auto refusal = records::deserialize_refusal(*text);
  if (!refusal) return std::nullopt;
  return std::move(*refusal);
}

std::expected<void, InboxError> remove_refusal_file(const PhoneInbox& inbox, std::string_view phone,
                                                    std::string_view session) {
  if (!is_session_name(session)) return std::unexpected(InboxError::BadName);
  return remove_regular_file(refusal_file_path(inbox, phone, session));
}

std::vector<std::pair<std::string, records::Refusal>> list_refusals(const PhoneInbox& inbox) {
  std::vector<std::pair<std::string, records::Refusal>> found;
  visit_session_files(inbox, "refused", [&](std::string session, const fs::path& path) {
    // A link is nobody's refusal: the listing never reads through one.
    if (!detail::is_regular_no_follow(path)) return;
    auto text = syncsafe::read_to_string_retrying(path);
    if (!text) return;
    auto refusal = records::deserialize_refusal(*text);
    if (refusal) found.emplace_back(std::move(session), std::move(*refusal));
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return found;
}

void clear_phone_refusals(const PhoneInbox& inbox, std::string_view phone) {
  const fs::path folder = inbox.dir() / "refused" / phone_folder_name(phone);
  if (!detail::is_real_folder(folder)) return;
  auto removed = syncsafe::remove_dir_all_retrying(folder);
  if (!removed && removed.error().kind() != syncsafe::IoErrorKind::NotFound)
    TAMSU_WARN(kBookkeepingLog, "sync: refusals of {} not cleared: {}", phone,
               removed.error().display());
}

fs::path imported_marker_path(const PhoneInbox& inbox, std::string_view phone,
                              std::string_view library_session) {
  return inbox.dir() / "imported" / phone_folder_name(phone) /
         fmt::format("{}.json", library_session);
}

std::expected<void, InboxError> write_imported_marker(const PhoneInbox& inbox,
                                                      std::string_view phone,
                                                      std::string_view library_session,
                                                      const ImportRecord& record) {
  if (!is_session_name(library_session)) return std::unexpected(InboxError::BadName);
  std::string text;
  records::serialize_string_map(text, record);
  return write_synced(imported_marker_path(inbox, phone, library_session), text);
}

std::optional<ImportRecord> read_imported_marker(const PhoneInbox& inbox, std::string_view phone,
                                                 std::string_view library_session) {
  return read_text_map(imported_marker_path(inbox, phone, library_session));
}

std::expected<void, InboxError> remove_imported_marker(const PhoneInbox& inbox,
                                                       std::string_view phone,
                                                       std::string_view library_session) {
  if (!is_session_name(library_session)) return std::unexpected(InboxError::BadName);
  return remove_regular_file(imported_marker_path(inbox, phone, library_session));
}

std::vector<std::string> list_imported_sessions(const PhoneInbox& inbox) {
  std::vector<std::string> sessions;
  visit_session_files(inbox, "imported",
                      [&](std::string session, const fs::path&) { sessions.push_back(session); });
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  return sessions;
}

fs::path phone_tombstone_path(const PhoneInbox& inbox, std::string_view phone,
                              std::string_view session) {
  return inbox.dir() / "tombstones" / fmt::format("{}.{}", session, phone_folder_name(phone));
}

std::expected<void, InboxError> write_tombstone_file(const PhoneInbox& inbox,
                                                     std::string_view session,
                                                     std::string_view phone,
                                                     std::string_view bytes) {
  if (!records::is_phone_session_id(session)) return std::unexpected(InboxError::BadName);
  if (auto dropped = drop_staged_session(inbox, phone, session); !dropped) return dropped;
  if (auto removed = remove_refusal_file(inbox, phone, session); !removed) return removed;
  if (auto removed = detail::remove_folder_if_present(
          inbox.dir() / "records" / phone_folder_name(phone) / std::string(session));
      !removed)
    return removed;
  return write_synced(phone_tombstone_path(inbox, phone, session), bytes);
}

bool is_session_tombstoned(const PhoneInbox& inbox, std::string_view session,
                           std::string_view phone) {
  if (!is_session_name(session)) return false;
  return detail::is_regular_no_follow(inbox.dir() / "tombstones" / std::string(session)) ||
         detail::is_regular_no_follow(phone_tombstone_path(inbox, phone, session));
}

std::optional<std::string> read_tombstone_file(const PhoneInbox& inbox, std::string_view session,
                                               std::string_view phone) {
  if (!is_session_name(session)) return std::nullopt;
  for (const fs::path& path : {phone_tombstone_path(inbox, phone, session),
                               inbox.dir() / "tombstones" / std::string(session)}) {
    if (!detail::is_regular_no_follow(path)) continue;
    if (auto text = syncsafe::read_to_string_retrying(path)) return std::move(*text);
  }
  return std::nullopt;
}

std::expected<std::uint64_t, InboxError> next_tombstone_seq(const PhoneInbox& inbox,
                                                            std::string_view own_device_id,
                                                            const common::Clock& clock) {
  std::lock_guard lock(seq_mutex);
  SeqMemory& memory = seq_memory()[inbox.dir()];
  const fs::path counter = inbox.dir() / "tombstone_seq";
  std::uint64_t floor = memory.last_given;
  bool scan = !memory.scanned;
  std::expected<fs::path, syncsafe::IoError> aside = fs::path();
  auto text = syncsafe::read_retrying(counter);
  if (!text) {
    // Only a missing counter means "none yet"; one that cannot be read may
    // hold a number above everything the scan finds.
    if (text.error().kind() != syncsafe::IoErrorKind::NotFound)
      return std::unexpected(InboxError::Io);
    scan = true;
  } else if (auto value = parse_counter(syncsafe::as_text(*text))) {
    floor = std::max(floor, *value);
  } else {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
            .count();
    // An earlier damaged counter set aside in the same second keeps its
    // name. One that cannot be set aside is not written over: the scan and
    // this process's draws keep the numbers apart meanwhile.
    aside = syncsafe::keep_aside(counter, seconds, *text);
    if (aside) {
      TAMSU_WARN(kBookkeepingLog, "sync: tombstone counter unreadable; set aside as {}",
                 aside->string());
    } else {
      TAMSU_WARN(kBookkeepingLog, "sync: tombstone counter unreadable and not set aside: {}",
                 aside.error().display());
    }
    scan = true;
  }
  if (scan) {
    floor = std::max(floor, largest_own_seq(inbox, own_device_id));
    memory.scanned = true;
  }
  const std::uint64_t next = floor + 1;
  memory.last_given = next;
  if (!aside) return next;
  (void)detail::make_folders(inbox.dir());
  if (auto saved = syncsafe::write_atomic_synced(counter, syncsafe::as_bytes(std::to_string(next)));
      !saved)
    TAMSU_WARN(kBookkeepingLog, "sync: tombstone counter not saved: {}", saved.error().display());
  return next;
}

namespace testing {
void forget_tombstone_draws() {
  std::lock_guard lock(seq_mutex);
  seq_memory().clear();
}
}  // namespace testing

}  // namespace tamsu::phone_sync
