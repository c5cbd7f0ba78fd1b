// The calendar's subscriptions (kept in the vault's key set), its sealed
// event cache (`calendar/events.json` under the profile) and the refresh
// that fetches every enabled feed into it.
//
//   calendar::CalendarServices services({});
//   auto added = calendar::add_calendar_subscription(profile, vault, {"Work", url});
//   auto summary = calendar::fetch_calendar_feed(profile, vault, services);
//   auto upcoming = calendar::list_upcoming_events(profile, vault, services, {});
//
// Lock order: the refresh mutex, then the cache mutex, then the vault's
// own locks (through its operations). The vault's writer mutex is held
// while the cache is sealed and written, as a passphrase change holds it
// while it seals the cache again; fetching happens outside the vault's
// locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/http/client.hpp"
#include "tamsu/records/calendar.hpp"
#include "tamsu/vault/staged_set.hpp"
#include "tamsu/vault/vault_state.hpp"

namespace tamsu::calendar {

enum class CalendarErrorKind : std::uint8_t { Locked, Config, Io, Provider };

struct CalendarError {
  CalendarErrorKind kind = CalendarErrorKind::Config;
  std::string text;
  bool operator==(const CalendarError&) const = default;
};

template <class T>
using CalendarResult = std::expected<T, CalendarError>;

inline constexpr std::string_view kCalendarCacheFile = "calendar/events.json";
inline constexpr std::string_view kCalendarUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr std::uint64_t kMaxFeedBytes = 20u << 20;
inline constexpr std::size_t kMaxDismissedUids = 1000;

// The palette a new subscription's colour comes from, by how many exist.
std::string_view palette_color(std::size_t existing);

// Trims, rewrites a leading "webcal://" to "https://" and accepts https, or
// http only to this machine; Config "url must start with https:// (or
// webcal://)" otherwise.
CalendarResult<std::string> normalize_feed_url(std::string_view url);

class CalendarServices {
 public:
  static constexpr std::string_view state_name = "CalendarServices";

  struct Options {
    const common::Clock* clock = &common::real_clock();
    // The trust roots and limits of the feed requests.
    http::ClientOptions http;
  };
  explicit CalendarServices(Options options);
  CalendarServices(const CalendarServices&) = delete;
  CalendarServices& operator=(const CalendarServices&) = delete;

  const Options& options() const { return options_; }

  // Forgets the opened cache (the vault closed).
  void forget_cache();

 private:
  friend struct CacheAccess;
  // What the opened cache was read from: the file as it stood and the
  // opening of the vault it was read under.
  struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::uint64_t opening = 0;
    std::uint64_t passphrase_generation = 0;
    bool operator==(const FileStamp&) const = default;
  };

  Options options_;
  // One refresh at a time.
  std::mutex refresh_mutex_;
  // Every read and write of the cache file and of the opened copy.
  std::mutex cache_mutex_;
  std::optional<records::CalendarCache> opened_;
  std::optional<FileStamp> opened_stamp_;
};

CalendarResult<std::vector<records::CalendarSubscription>> list_calendar_subscriptions(
    const vault::VaultState& vault);
CalendarResult<records::CalendarSubscription> add_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault,
    const records::AddSubscriptionRequest& req);
// Its cached events follow: dropped when the address changed or the
// calendar was switched off, given its new name, colour and tag otherwise;
// Io "update calendar cache after edit: {}" when the cache cannot be
// written (the change itself is saved).
CalendarResult<records::CalendarSubscription> update_calendar_subscription(
    const std::filesystem::path& profile, vault::VaultState& vault, CalendarServices& services,
    const records::UpdateSubscriptionRequest& req);
CalendarResult<void> delete_calendar_subscription(const std::filesystem::path& profile,
                                                  vault::VaultState& vault,
                                                  CalendarServices& services,
                                                  const std::string& id);
CalendarResult<void> dismiss_calendar_event(const std::filesystem::path& profile,
                                            vault::VaultState& vault, CalendarServices& services,
                                            const std::string& subscription_id,
                                            const std::string& uid);
// The events that ended at most a day ago and start within the span (7
// days; `days` raised to 1, capped at 60). Empty without a readable cache.
std::vector<records::CalendarEvent> list_upcoming_events(const std::filesystem::path& profile,
                                                         const vault::VaultState& vault,
                                                         CalendarServices& services,
                                                         const records::UpcomingEventsRequest& req);
// Fetches every enabled feed and rewrites the cache.
CalendarResult<records::CalendarRefreshSummary> fetch_calendar_feed(
    const std::filesystem::path& profile, vault::VaultState& vault, CalendarServices& services);

// The cache as the file holds it; none when absent, damaged, locked or
// sealed under another passphrase.
std::optional<records::CalendarCache> load_calendar_cache(const std::filesystem::path& profile,
                                                          const vault::VaultState& vault,
                                                          CalendarServices& services);

// The cache's part of a passphrase change or mode switch: the file sealed
// again from the old passphrase to the new one, for the vault's committed
// set; nothing without a cache, and its removal when it does not open under
// the old one (its events come back with the next refresh).
std::expected<std::vector<vault::SetFile>, vault::VaultError> reseal_calendar_cache(
    const std::filesystem::path& profile, std::string_view old_passphrase,
    std::string_view new_passphrase);

}  // namespace tamsu::calendar
