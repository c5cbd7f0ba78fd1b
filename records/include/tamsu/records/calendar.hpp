// The calendar's records: a subscribed feed as the vault's key set keeps it,
// one cached event with its attendees, and the cache file's content.
//
//   auto subs = records::read_calendar_subscriptions(keys.calendar_subscriptions);
//   std::string text = records::serialize_calendar_cache(cache);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamsu/json/json.hpp"

namespace tamsu::records {

// The colour of a subscription whose record names none.
inline constexpr std::string_view kDefaultCalendarColor = "#5BA3D0";

struct CalendarSubscription {
  std::string id;
  std::string name;
  std::string url;
  bool enabled = true;
  std::string color_hex = std::string(kDefaultCalendarColor);
  std::optional<std::string> tag_id;
  // Oldest first.
  std::vector<std::string> dismissed_event_uids;
  // Members a newer program wrote, written back after the seven.
  json::JsonValue::Object other_members;
  bool operator==(const CalendarSubscription&) const = default;
};

struct CalendarAttendee {
  std::optional<std::string> display_name;
  std::optional<std::string> email;
  bool operator==(const CalendarAttendee&) const = default;
};

struct CalendarEvent {
  std::string id;
  std::string uid;
  std::string subscription_id;
  std::string subscription_name;
  std::string subscription_color;
  std::optional<std::string> subscription_tag_id;
  std::string title;
  std::int64_t start_unix_seconds = 0;
  std::int64_t end_unix_seconds = 0;
  std::vector<CalendarAttendee> attendees;
  std::optional<std::string> location;
  std::optional<std::string> description;
  bool operator==(const CalendarEvent&) const = default;
};

struct CalendarCache {
  std::uint32_t schema_version = 1;
  std::int64_t fetched_at_unix_seconds = 0;
  std::vector<CalendarEvent> events;
  bool operator==(const CalendarCache&) const = default;
};

// What a refresh went through: enabled feeds, cached events and one line per
// problem in the order met.
struct CalendarRefreshSummary {
  std::uint32_t subscriptions_scanned = 0;
  std::uint32_t events_loaded = 0;
  std::vector<std::string> errors;
  bool operator==(const CalendarRefreshSummary&) const = default;
};

struct AddSubscriptionRequest {
  std::string name;
  std::string url;
};

// An absent or null member leaves that field alone.
struct UpdateSubscriptionRequest {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<std::string> url{};
  std::optional<bool> enabled{};
  std::optional<std::string> color_hex{};
  std::optional<std::string> tag_id{};
};

struct UpcomingEventsRequest {
  std::optional<std::uint32_t> days;
};

// Each element in object or list form; the first bad element's error.
[[nodiscard]] json::Result<std::vector<CalendarSubscription>> read_calendar_subscriptions(
    std::span<const json::JsonValue> values);
[[nodiscard]] json::Result<CalendarSubscription> read_calendar_subscription(
    const json::JsonValue& value);
[[nodiscard]] json::Result<json::JsonValue> calendar_subscription_value(
    const CalendarSubscription& subscription);
void write_calendar_subscription(json::Writer& w, const CalendarSubscription& subscription);
std::string serialize_calendar_subscription(const CalendarSubscription& subscription);

void write_calendar_event(json::Writer& w, const CalendarEvent& event);
std::string serialize_calendar_event(const CalendarEvent& event);
[[nodiscard]] json::Result<std::vector<CalendarEvent>> deserialize_calendar_events(
    std::string_view bytes);
[[nodiscard]] json::Result<std::vector<CalendarAttendee>> deserialize_calendar_attendees(
    std::string_view bytes);

// Compact, keys `schema_version`, `fetched_at_unix_seconds`, `events`.
std::string serialize_calendar_cache(const CalendarCache& cache);
[[nodiscard]] json::Result<CalendarCache> deserialize_calendar_cache(std::string_view bytes);

std::string serialize_calendar_refresh_summary(const CalendarRefreshSummary& summary);

[[nodiscard]] json::Result<AddSubscriptionRequest> read_add_subscription_request(
    const json::JsonValue& value);
[[nodiscard]] json::Result<UpdateSubscriptionRequest> read_update_subscription_request(
    const json::JsonValue& value);
[[nodiscard]] json::Result<UpcomingEventsRequest> read_upcoming_events_request(
    const json::JsonValue& value);

}  // namespace tamsu::records
