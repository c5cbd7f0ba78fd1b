// The sealed event cache as the calendar's services share it: the opened
// copy, kept under the cache mutex and read and written whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tamsu/calendar/services.hpp"

namespace tamsu::calendar {

// The opened cache and its stamp, for the services' files.
struct CacheAccess {
  using FileStamp = CalendarServices::FileStamp;
  static std::mutex& mutex(CalendarServices& s) { return s.cache_mutex_; }
  static std::mutex& refresh(CalendarServices& s) { return s.refresh_mutex_; }
  static std::optional<records::CalendarCache>& opened(CalendarServices& s) { return s.opened_; }
  static std::optional<CacheAccess::FileStamp>& stamp(CalendarServices& s) {
    return s.opened_stamp_;
  }
};

namespace detail {

inline constexpr std::int64_t kSecondsPerDay = 86400;

// Whole seconds since 1970 on the clock; 0 before it.
std::int64_t unix_now(const common::Clock& clock);

// With the cache mutex held; the opened copy, good while the mutex is
// held, so a listing copies only the events it answers with.
const records::CalendarCache* load_locked(const std::filesystem::path& profile,
                                          const vault::VaultState& vault,
                                          CalendarServices& services);

// With the cache mutex held; takes the vault's writer mutex.
std::expected<void, std::string> save_locked(const std::filesystem::path& profile,
                                             vault::VaultState& vault, CalendarServices& services,
                                             const records::CalendarCache& cache);

// Changes the cached events in place and writes the cache back, under the
// cache mutex; nothing without a readable cache.
template <class Change>
std::expected<void, std::string> change_cache(const std::filesystem::path& profile,
                                              vault::VaultState& vault, CalendarServices& services,
                                              Change change) {
  std::lock_guard lock(CacheAccess::mutex(services));
  const records::CalendarCache* opened = load_locked(profile, vault, services);
  if (opened == nullptr) return {};
  records::CalendarCache cache = *opened;
  change(cache.events);
  return save_locked(profile, vault, services, cache);
}

// Drops the cached events `drop` names, under the cache mutex.
template <class Drop>
std::expected<void, std::string> trim_cache(const std::filesystem::path& profile,
                                            vault::VaultState& vault, CalendarServices& services,
                                            Drop drop) {
  return change_cache(profile, vault, services, [&](std::vector<records::CalendarEvent>& events) {
    std::erase_if(events, drop);
  });
}

}  // namespace detail
}  // namespace tamsu::calendar
