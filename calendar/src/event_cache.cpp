// The event cache: `calendar/events.json` sealed under the vault
// passphrase, the opened copy kept by the file's stamp, the upcoming
// events read from it, and its part of a passphrase change.
#include "event_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tamsu/json/record_text.hpp"
#include "tamsu/sealfile/envelope.hpp"
#include "tamsu/syncsafe/files.hpp"
#include "tamsu/vault/staged_set.hpp"

namespace tamsu::calendar {
namespace detail {

std::int64_t unix_now(const common::Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

namespace {

std::filesystem::path cache_path(const std::filesystem::path& profile) {
  return profile / kCalendarCacheFile;
}

// The file as it is now, under the vault's opening and passphrase: a copy
// opened under another passphrase is never served for this one.
std::optional<CacheAccess::FileStamp> stamp_of(const std::filesystem::path& path,
                                               const vault::VaultState& vault) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return CacheAccess::FileStamp{
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino),
      vault.opening(), vault.passphrase_generation()};
}

template <class Bytes>
std::string_view text_of(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The cache file's plain text; none when it is no envelope or does not
// open under the passphrase.
std::expected<sealfile::SecretBytes, sealfile::EnvelopeError> open_cache_bytes(
    std::string_view bytes, std::string_view passphrase) {
  auto envelope = sealfile::deserialize_envelope(bytes);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return sealfile::open_with_passphrase(*envelope, passphrase);
}

// The envelope's text of the plain cache, sealed under the passphrase.
std::expected<std::string, std::string> seal_cache_text(syncsafe::ByteView plain,
                                                        std::string_view passphrase) {
  auto envelope = sealfile::seal_with_passphrase(plain, passphrase);
  if (!envelope) {
    return std::unexpected(
        fmt::format("encrypt: {}", sealfile::display_envelope_error(envelope.error())));
  }
  return json::write_json_text(*envelope, sealfile::write_envelope, json::Layout::Compact);
}

}  // namespace

const records::CalendarCache* load_locked(const std::filesystem::path& profile,
                                          const vault::VaultState& vault,
                                          CalendarServices& services) {
  auto& opened = CacheAccess::opened(services);
  auto& opened_stamp = CacheAccess::stamp(services);
  const auto path = cache_path(profile);
  const auto stamp = stamp_of(path, vault);
  if (!stamp || !vault.is_unlocked()) {
    opened.reset();
    opened_stamp.reset();
    return nullptr;
  }
  if (opened && opened_stamp == stamp) return &*opened;
  opened.reset();
  opened_stamp.reset();
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) return nullptr;
  auto passphrase = vault.passphrase_bytes();
  if (!passphrase) return nullptr;
  auto plain = open_cache_bytes(text_of(*bytes), text_of(*passphrase));
  if (!plain) return nullptr;
  auto cache = records::deserialize_calendar_cache(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!cache) return nullptr;
  opened = std::move(*cache);
  opened_stamp = stamp;
  return &*opened;
}

std::expected<void, std::string> save_locked(const std::filesystem::path& profile,
                                             vault::VaultState& vault, CalendarServices& services,
                                             const records::CalendarCache& cache) {
  const auto path = cache_path(profile);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  // A passphrase change holds the writer mutex from its sealing of this
  // file again to the new passphrase in the slot: held from the passphrase
  // read to the write, the file is sealed under the passphrase the vault
  // holds after it, and a change never puts the copy it sealed from the
  // file before this write in place over it.
  auto writer = vault.lock_writer();
  auto passphrase = vault.passphrase_bytes();
  if (!passphrase) return std::unexpected(std::string("vault locked"));
  std::string text = records::serialize_calendar_cache(cache);
  auto sealed = seal_cache_text(syncsafe::as_bytes(text), text_of(*passphrase));
  // The meetings in the clear go as soon as they are sealed.
  std::fill(text.begin(), text.end(), '\0');
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // A passphrase change whose renames failed may still have the cache
  // staged (or dropped) in its pending set: it lands first, or it would
  // later replace what is written now.
  if (auto finished = vault::finish_set_naming(profile, path); !finished) {
    return std::unexpected(finished.error().display());
  }
  // Synced: a feed that cannot be reached keeps the events it had here, and
  // nowhere else, so a power loss must not take the file with it.
  auto written = syncsafe::write_atomic_synced(path, syncsafe::as_bytes(*sealed));
  if (!written) return std::unexpected(written.error().display());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  CacheAccess::opened(services) = cache;
  CacheAccess::stamp(services) = stamp_of(path, vault);
  return {};
}

}  // namespace detail

using namespace detail;
using records::CalendarEvent;

CalendarServices::CalendarServices(Options options) : options_(std::move(options)) {}

void CalendarServices::forget_cache() {
  std::lock_guard lock(cache_mutex_);
  opened_.reset();
  opened_stamp_.reset();
}

std::optional<records::CalendarCache> load_calendar_cache(const std::filesystem::path& profile,
                                                          const vault::VaultState& vault,
                                                          CalendarServices& services) {
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* opened = load_locked(profile, vault, services);
  if (opened == nullptr) return std::nullopt;
  return *opened;
}

std::vector<CalendarEvent> list_upcoming_events(const std::filesystem::path& profile,
                                                const vault::VaultState& vault,
                                                CalendarServices& services,
                                                const records::UpcomingEventsRequest& req) {
  std::int64_t span = 7 * kSecondsPerDay;
  if (req.days)
    span = static_cast<std::int64_t>(std::clamp<std::uint32_t>(*req.days, 1, 60)) * kSecondsPerDay;
  const std::int64_t now = unix_now(*services.options().clock);
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* cache = load_locked(profile, vault, services);
  std::vector<CalendarEvent> out;
  if (cache == nullptr) return out;
  for (const CalendarEvent& event : cache->events) {
    if (event.end_unix_seconds >= now - kSecondsPerDay && event.start_unix_seconds <= now + span) {
      out.push_back(event);
    }
  }
  return out;
}

std::expected<std::vector<vault::SetFile>, vault::VaultError> reseal_calendar_cache(
    const std::filesystem::path& profile, std::string_view old_passphrase,
    std::string_view new_passphrase) {
  const auto path = cache_path(profile);
  auto bytes = syncsafe::read_retrying(path);
  if (!bytes) {
    if (bytes.error().kind() == syncsafe::IoErrorKind::NotFound) return {};
    return std::unexpected(vault::VaultError::io(bytes.error().display()));
  }
  std::vector<vault::SetFile> set;
  auto plain = open_cache_bytes(text_of(*bytes), old_passphrase);
  if (!plain) {
    set.push_back({path, std::nullopt});
    return set;
  }
  auto sealed = seal_cache_text(plain->span(), new_passphrase);
  if (!sealed) return std::unexpected(vault::VaultError::config(std::move(sealed.error())));
  set.push_back({path, std::vector<std::uint8_t>(sealed->begin(), sealed->end())});
  return set;
}

}  // namespace tamsu::calendar
