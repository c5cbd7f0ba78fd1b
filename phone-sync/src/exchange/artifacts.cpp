#include "tamsu/phone_sync/artifacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "tamsu/common/base64.hpp"
#include "tamsu/common/sha256.hpp"
#include "tamsu/common/utf8.hpp"
#include "tamsu/phone_sync/inbox_bookkeeping.hpp"
#include "tamsu/phone_sync/record_exchange.hpp"
#include "tamsu/phone_sync/testing/artifact_digests.hpp"
#include "tamsu/records/phone_session_id.hpp"
#include "tamsu/records/summary.hpp"
#include "tamsu/sealfile/session_files.hpp"
#include "tamsu/syncsafe/session_paths.hpp"

namespace tamsu::phone_sync {
namespace {

namespace fs = std::filesystem;

struct DigestEntry {
  ArtifactInfo info;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint64_t file_size = 0;
  bool trusted = false;
};

struct DigestCache {
  std::mutex mutex;
  std::map<fs::path, DigestEntry> entries;
};

DigestCache& cache() {
  static DigestCache held;
  return held;
}

std::atomic<std::uint64_t>& reads() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Ed25519 signs deterministically, so a header offered again (the same
// text under the same key) takes the signature it got before. Keyed by the
// public key and the text; emptied when full, like the digests.
struct SignatureCache {
  std::mutex mutex;
  std::map<std::pair<sealfile::ed25519::PublicKey, std::string>, sealfile::ed25519::Signature,
           std::less<>>
      entries;
  std::atomic<std::uint64_t> signed_count{0};
};

SignatureCache& signatures() {
  static SignatureCache held;
  return held;
}

sealfile::ed25519::Signature header_signature(const IdentitySigningKey& key,
                                              const std::string& text) {
  SignatureCache& cache = signatures();
  auto entry = std::pair{key.public_key, text};
  {
    std::lock_guard lock(cache.mutex);
    if (auto at = cache.entries.find(entry); at != cache.entries.end()) return at->second;
  }
  cache.signed_count++;
  const sealfile::ed25519::Signature signature = key.sign(text);
  std::lock_guard lock(cache.mutex);
  if (cache.entries.size() >= kArtifactCacheLimit) cache.entries.clear();
  cache.entries.insert_or_assign(std::move(entry), signature);
  return signature;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool artifact_is_valid(const fs::path& file, std::string_view bytes) {
  if (file.filename() == "notes.md")
    return bytes.size() <= kNotesArtifactLimit && common::is_valid_utf8(bytes);
  return records::summary_is_current_layout(bytes) && records::parse_session_summary(bytes);
}

void forget_entry(const fs::path& file) {
  std::lock_guard lock(cache().mutex);
  cache().entries.erase(file);
}

std::optional<std::string> read_plaintext(const fs::path& file) {
  reads()++;
  auto bytes = sealfile::read_session_file(file);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

// The file's bytes when its digest (cached, then confirmed on the bytes
// read) is the id; a stale entry goes.
template <class Allowed>
std::optional<std::string> bytes_of_id(const fs::path& folder, std::string_view name,
                                       std::string_view id, const Allowed& allowed) {
  const fs::path file = folder / name;
  auto info = artifact_digest_info(file);
  if (!info || info->artifact_id != id || !allowed(folder)) return std::nullopt;
  auto bytes = read_plaintext(file);
  if (bytes && common::sha256_tagged_hex(*bytes) == id) return bytes;
  forget_entry(file);
  return std::nullopt;
}

// The library sessions with an import record of this phone, in name order.
std::vector<std::string> imported_from(const PhoneInbox& inbox, std::string_view device_id) {
  std::vector<std::string> sessions;
  std::error_code ec;
  const fs::path folder = inbox.dir() / "imported" / phone_folder_name(device_id);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".json") continue;
    std::string session = name.stem().string();
    if (syncsafe::is_valid_session_id(session)) sessions.push_back(std::move(session));
  }
  std::sort(sessions.begin(), sessions.end());
  return sessions;
}

}  // namespace

std::optional<ArtifactInfo> artifact_digest_info(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return std::nullopt;
  const std::int64_t seconds = status.st_mtim.tv_sec;
  const auto nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  const auto file_size = static_cast<std::uint64_t>(status.st_size);
  std::optional<ArtifactInfo> fallback;
  {
    std::lock_guard lock(cache().mutex);
    if (auto at = cache().entries.find(file); at != cache().entries.end()) {
      const DigestEntry& entry = at->second;
      if (entry.seconds == seconds && entry.nanoseconds == nanoseconds &&
          entry.file_size == file_size) {
        if (entry.trusted) return entry.info;
        fallback = entry.info;
      }
    }
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto bytes = read_plaintext(file);
  if (!bytes) return fallback;
  DigestEntry entry;
  entry.seconds = seconds;
  entry.nanoseconds = nanoseconds;
  entry.file_size = file_size;
  // A file changed within the same second as its stat would keep that stat.
  entry.trusted = seconds <= now - 2;
  entry.info = {common::sha256_tagged_hex(*bytes), artifact_is_valid(file, *bytes),
                static_cast<std::uint64_t>(bytes->size())};
  {
    std::lock_guard lock(cache().mutex);
    if (cache().entries.size() >= kArtifactCacheLimit) cache().entries.clear();
    cache().entries.insert_or_assign(file, entry);
  }
  return entry.info;
}

records::ArtifactHeader sign_artifact_header(const IdentitySigningKey& key,
                                             std::string_view session, std::string_view name,
                                             std::string_view artifact_id, std::uint64_t size,
                                             const json::JsonValue& extra) {
  json::JsonValue::Object body;
  body.insert_or_assign("v", json::JsonValue(std::uint64_t{5}));
  body.insert_or_assign("artifact_id", json::JsonValue(artifact_id));
  body.insert_or_assign("session", json::JsonValue(session));
  body.insert_or_assign("name", json::JsonValue(name));
  body.insert_or_assign("size", json::JsonValue(size));
  if (const auto* members = extra.as_object())
    for (const auto& [member, value] : *members) body.insert_or_assign(member, value);
  const std::string text = json::write_json_compact(json::JsonValue(std::move(body)));
  records::ArtifactHeader header;
  header.artifact_id = std::string(artifact_id);
  header.session = std::string(session);
  header.name = std::string(name);
  header.size = size;
  header.header_b64 = common::base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  header.header_sig_b64 =
      common::base64_encode(std::span<const std::uint8_t>(header_signature(key, text)));
  return header;
}

std::vector<records::ArtifactHeader> offer_session_artifacts(
    const PhoneInbox& inbox, const fs::path& sessions_dir, const OriginIndex& index,
    std::string_view device_id, std::string_view phone_session,
    const std::vector<std::string>& held, const IdentitySigningKey& key) {
  std::vector<records::ArtifactHeader> offers;
  if (!records::is_phone_session_id(phone_session)) return offers;
  const std::string local = local_id_for(index, device_id, phone_session);
  if (!syncsafe::is_valid_session_id(local)) return offers;
  json::JsonValue::Object built_from;
  if (auto record = read_imported_marker(inbox, device_id, local)) {
    for (std::string_view input : {"manifest", "speakers", "transcript"})
      if (auto at = record->find(input); at != record->end())
        built_from.emplace(std::string(input), json::JsonValue(at->second));
  }
  for (std::string_view name : {"summary.json", "notes.md"}) {
    auto info = artifact_digest_info(sessions_dir / local / name);
    if (!info || !info->valid) continue;
    if (std::find(held.begin(), held.end(), info->artifact_id) != held.end()) continue;
    json::JsonValue::Object extra;
    extra.emplace("built_from", name == "summary.json"
                                    ? json::JsonValue(built_from)
                                    : json::JsonValue(json::JsonValue::Object{}));
    offers.push_back(sign_artifact_header(key, phone_session, name, info->artifact_id, info->size,
                                          json::JsonValue(std::move(extra))));
  }
  return offers;
}

std::optional<std::string> fetch_artifact(const PhoneInbox& inbox, const fs::path& sessions_dir,
                                          std::string_view device_id,
                                          const std::optional<std::string>& voices_bytes,
                                          std::string_view artifact_id,
                                          const OriginPorts& origins) {
  if (sessions_dir.has_parent_path()) {
    for (auto kind : {ProfileRecordKind::Tags, ProfileRecordKind::Contacts}) {
      auto bytes = profile_record_bytes(sessions_dir.parent_path(), kind, std::nullopt);
      if (bytes && common::sha256_tagged_hex(*bytes) == artifact_id) return bytes;
    }
  }
  if (voices_bytes && common::sha256_tagged_hex(*voices_bytes) == artifact_id) return voices_bytes;
  // A session's files go only to the phone it came from; its manifest is
  // read only once an id matches.
  const auto came_from_phone = [&](const fs::path& folder) {
    if (!origins.folder_origin) return false;
    return origins.folder_origin(folder).names(device_id);
  };
  const std::vector<std::string> sessions = imported_from(inbox, device_id);
  for (const std::string& session : sessions)
    if (auto bytes = bytes_of_id(sessions_dir / session, "meta.json", artifact_id, came_from_phone))
      return bytes;
  for (const std::string& session : sessions)
    for (std::string_view name : {"summary.json", "notes.md"})
      if (auto bytes = bytes_of_id(sessions_dir / session, name, artifact_id, came_from_phone))
        return bytes;
  return std::nullopt;
}

namespace testing {

void forget_artifact_digests() {
  {
    std::lock_guard lock(cache().mutex);
    cache().entries.clear();
  }
  std::lock_guard lock(signatures().mutex);
  signatures().entries.clear();
}
std::uint64_t artifact_reads() { return reads().load(); }
std::uint64_t artifact_header_signings() { return signatures().signed_count.load(); }
std::size_t artifact_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

}  // namespace testing

}  // namespace tamsu::phone_sync
