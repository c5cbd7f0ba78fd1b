// The refresh: every enabled feed fetched in turn, its events read into
// the cache, a feed that failed keeping what it had.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "event_cache.hpp"
#include "tamsu/calendar/ics.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

using records::CalendarEvent;
using records::CalendarSubscription;

constexpr std::int64_t kKeepEndedSeconds = 30 * kSecondsPerDay;
constexpr std::int64_t kFeedWindowSeconds = 60 * kSecondsPerDay;

struct Fetched {
  std::optional<std::string> error;
  std::string body;
  long status = 0;
};

Fetched fetch(const CalendarServices& services, const std::string& url) {
  http::ClientOptions options = services.options().http;
  options.total_timeout = std::chrono::seconds(30);
  options.max_body_bytes = kMaxFeedBytes;
  options.redirect_policy = http::https_only_redirect_policy;
  // A proxy would be handed the address with its secret, and could not
  // reach this machine's server anyway.
  options.no_proxy = options.no_proxy || http::goes_to_loopback(url);
  http::GetRequest request{.url = url,
                           .headers = {{"User-Agent", std::string(kCalendarUserAgent)}}};
  Fetched out;
  http::StreamHandlers handlers;
  handlers.on_body = [&](std::span<const std::uint8_t> block) {
    out.body.append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
  };
  if (auto checked = http::check_url(url); !checked) {
    out.error = checked.error().message;
    return out;
  }
  auto head = http::get(options, request, handlers);
  if (!head) {
    out.error = http::redact_urls(head.error().message);
    return out;
  }
  out.status = head->status;
  return out;
}

bool only_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

}  // namespace

CalendarResult<records::CalendarRefreshSummary> fetch_calendar_feed(
    const std::filesystem::path& profile, vault::VaultState& vault, CalendarServices& services) {
  std::lock_guard refresh(CacheAccess::refresh(services));
  auto subs = list_calendar_subscriptions(vault);
  if (!subs) return std::unexpected(std::move(subs.error()));
  std::vector<CalendarSubscription> enabled;
  for (const CalendarSubscription& sub : *subs) {
    if (sub.enabled) enabled.push_back(sub);
  }
  const common::Clock& clock = *services.options().clock;
  const std::int64_t now = unix_now(clock);
  const std::int64_t cutoff = now - kKeepEndedSeconds;
  const auto previous = load_calendar_cache(profile, vault, services);

  records::CalendarRefreshSummary summary;
  summary.subscriptions_scanned = static_cast<std::uint32_t>(enabled.size());
  std::vector<CalendarEvent> kept;
  for (const CalendarSubscription& sub : enabled) {
    // Kept as a fetch would keep them: an event that ended before the
    // cutoff goes, however long the feed stays unreadable.
    const auto carry_over = [&] {
      if (!previous) return;
      for (const CalendarEvent& event : previous->events) {
        if (event.subscription_id == sub.id && event.end_unix_seconds >= cutoff)
          kept.push_back(event);
      }
    };
    Fetched fetched = fetch(services, sub.url);
    if (fetched.error) {
      summary.errors.push_back(fmt::format("{}: {}", sub.name, *fetched.error));
      carry_over();
      continue;
    }
    if (fetched.status < 200 || fetched.status > 299) {
      summary.errors.push_back(fmt::format("{}: HTTP {}", sub.name, fetched.status));
      carry_over();
      continue;
    }
    if (fetched.body.find("BEGIN:VCALENDAR") != std::string::npos) {
      // A reply whose connection closed before its end reads as a feed
      // that lost its last events: it fails, and the feed keeps what it had.
      if (!ics_feed_is_whole(fetched.body)) {
        summary.errors.push_back(fmt::format(
            "{}: feed was cut short ({} bytes, no END:VCALENDAR) — try refreshing again", sub.name,
            fetched.body.size()));
        carry_over();
        continue;
      }
      auto events = parse_ics_feed(fetched.body, sub, now, now + kFeedWindowSeconds, clock);
      if (events.empty()) {
        summary.errors.push_back(fmt::format("{}: feed parsed but contained no events", sub.name));
      }
      const std::set<std::string> dismissed(sub.dismissed_event_uids.begin(),
                                            sub.dismissed_event_uids.end());
      for (CalendarEvent& event : events) {
        if (event.end_unix_seconds < cutoff || dismissed.contains(event.uid)) continue;
        kept.push_back(std::move(event));
      }
      continue;
    }
    if (!only_blanks(fetched.body)) {
      summary.errors.push_back(fmt::format(
          "{}: response wasn't an ICS feed ({} bytes, no VCALENDAR) — check the URL is a "
          "*published* ICS link, not an auth-gated one",
          sub.name, fetched.body.size()));
    } else {
      summary.errors.push_back(fmt::format(
          "{}: empty response — the publish URL may be disabled by your calendar provider / org "
          "policy, or the link is wrong",
          sub.name));
    }
    carry_over();
  }
  std::stable_sort(kept.begin(), kept.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
    return a.start_unix_seconds < b.start_unix_seconds;
  });

  std::lock_guard lock(CacheAccess::mutex(services));
  // What changed while the feeds were fetched wins: the events of deleted
  // and disabled calendars, of a calendar given another address, and
  // dismissed ones stay out; the others show the calendar's name, colour
  // and tag as they are now.
  auto current = list_calendar_subscriptions(vault);
  if (!current) return std::unexpected(std::move(current.error()));
  const auto subscription_of = [](const std::vector<CalendarSubscription>& among,
                                  const CalendarEvent& event) {
    auto found = std::find_if(among.begin(), among.end(), [&](const CalendarSubscription& s) {
      return s.id == event.subscription_id;
    });
    return found == among.end() ? nullptr : &*found;
  };
  std::erase_if(kept, [&](const CalendarEvent& event) {
    const CalendarSubscription* sub = subscription_of(*current, event);
    if (sub == nullptr || !sub->enabled) return true;
    const CalendarSubscription* fetched = subscription_of(enabled, event);
    if (fetched == nullptr || fetched->url != sub->url) return true;
    return std::find(sub->dismissed_event_uids.begin(), sub->dismissed_event_uids.end(),
                     event.uid) != sub->dismissed_event_uids.end();
  });
  for (CalendarEvent& event : kept) stamp_subscription(event, *subscription_of(*current, event));
  records::CalendarCache cache;
  cache.fetched_at_unix_seconds = unix_now(clock);
  cache.events = std::move(kept);
  if (auto saved = save_locked(profile, vault, services, cache); !saved) {
    return std::unexpected(CalendarError{CalendarErrorKind::Io,
                                         fmt::format("write calendar cache: {}", saved.error())});
  }
  summary.events_loaded = static_cast<std::uint32_t>(cache.events.size());
  return summary;
}

}  // namespace tamsu::calendar
