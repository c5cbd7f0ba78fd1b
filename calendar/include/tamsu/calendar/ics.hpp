// Reading published calendar feeds (iCalendar text) into calendar events:
// content lines, dates and zones, and the expansion of repeating events into
// their occurrences inside a window.
//
//   auto events = calendar::parse_ics_feed(body, subscription, now, now + 60 * 86400, clock);
//
// Nothing here fails: what a feed holds that cannot be read is left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tamsu/common/clock.hpp"
#include "tamsu/records/calendar.hpp"

namespace tamsu::calendar {

// A zone's yearly change: the ordinal-th weekday (0 Sunday) of the month at
// a local time of day. An ordinal of 0 is the last such weekday, -n the n-th
// from the last. A rule that lists days of the month (bit d of `month_days`
// for day d, bit n of `days_from_end` for the n-th day from the month's end)
// changes on the first of them that is the weekday instead: generators
// write "the first Friday on or after the 23rd" as seven such days.
struct IcsTransitionRule {
  std::int64_t month = 0;
  std::int64_t ordinal = 0;
  std::int64_t weekday = 0;
  std::int64_t time_of_day_seconds = 0;
  std::uint32_t month_days = 0;
  std::uint32_t days_from_end = 0;
  bool operator==(const IcsTransitionRule&) const = default;
};

// A change of a zone's offset named by its own date (a block's DTSTART or
// RDATE without a yearly rule): the UTC instant it happens at, and the
// offsets before and after it.
struct IcsTransition {
  std::int64_t at = 0;
  std::int64_t offset_before = 0;
  std::int64_t offset_after = 0;
  bool operator==(const IcsTransition&) const = default;
};

// One zone a feed defines. Offsets are seconds east of UTC. A zone whose
// changes are listed one by one rather than by yearly rules keeps them in
// `transitions`, in time order.
struct IcsTimeZone {
  std::optional<std::int64_t> daylight_offset;
  std::optional<IcsTransitionRule> daylight_rule;
  std::optional<IcsTransitionRule> standard_rule;
  std::int64_t standard_offset = 0;
  std::vector<IcsTransition> transitions;
};

using IcsZones = std::unordered_map<std::string, IcsTimeZone>;

// How times without a feed-defined zone are read: the feed's zones, and the
// clock whose local zone floating times and dates follow.
struct IcsTimeContext {
  const IcsZones& zones;
  const common::Clock& clock;
};

struct ContentLine {
  std::string_view name;
  std::string_view params;
  std::string_view value;
};

struct ByDay {
  std::int64_t ordinal = 1;
  std::int64_t weekday = 0;
  bool operator==(const ByDay&) const = default;
};

// Seconds of the proleptic Gregorian date and time; year, month and day are
// decimal texts (a sign allowed), each time part two characters (two
// digits, or a sign and a digit). Days past the month's end roll over.
std::optional<std::int64_t> civil_to_unix_seconds(std::string_view year, std::string_view month,
                                                  std::string_view day, std::string_view hour,
                                                  std::string_view minute, std::string_view second);
// Days since 1970-01-01 of a date.
std::optional<std::int64_t> day_number_of_date(std::int64_t year, std::int64_t month,
                                               std::int64_t day);
// A signed decimal read from the bytes [start, end) of `text`; nothing for an
// empty range, a lone sign, another character or a range cutting a
// multi-byte character.
std::optional<std::int64_t> read_decimal_field(std::string_view text, std::size_t start,
                                               std::size_t end);
// Local seconds (wall clock read as UTC) of the rule's change in `year`;
// none for a month outside 1 to 12, an ordinal beyond five either way, or
// listed days of the month none of which is the weekday that year.
std::optional<std::int64_t> nth_weekday_of_month(std::int64_t year, const IcsTransitionRule& rule);
// The offset a zone gives a local wall-clock time of `year`.
std::int64_t zone_offset_at(const IcsTimeZone& zone, std::int64_t year, std::int64_t local_seconds);

std::optional<ContentLine> split_content_line(std::string_view line);
std::string unescape_ics_text(std::string_view text);
std::optional<std::string> tzid_param(std::string_view params);
std::optional<ByDay> parse_byday_token(std::string_view token);

// One DATE or DATE-TIME value under its property's parameter text.
std::optional<std::int64_t> parse_ics_datetime(std::string_view value, std::string_view params,
                                               const IcsTimeContext& time);

// 16 lower-case hex digits: SipHash-1-3 (zero key) of a, 0xFF, b, 0xFF.
std::string calendar_event_id(std::string_view a, std::string_view b);

// Whether the feed's text runs to its end: its last BEGIN or END line is
// END:VCALENDAR. A download cut short (a reply without a length whose
// connection closed early) ends without it, or inside a component.
bool ics_feed_is_whole(std::string_view text);

// Copies what an event shows of its calendar (name, colour, tag) from the
// subscription as it stands.
void stamp_subscription(records::CalendarEvent& event, const records::CalendarSubscription& sub);

// The feed's events in feed order, repeating ones as their occurrences that
// reach [from - 1 day, to], while they fit in what one feed may take (256
// MiB, or 4 MiB a day of a window longer than 64 days, each event counted
// as 1 KiB, 64 bytes an attendee and its texts); the rest is left out.
std::vector<records::CalendarEvent> parse_ics_feed(std::string_view text,
                                                   const records::CalendarSubscription& sub,
                                                   std::int64_t from, std::int64_t to,
                                                   const common::Clock& clock);

}  // namespace tamsu::calendar
