// What the tests that hold the feed reader to libical share: times as
// iCalendar text, seeded draws, two zones of a feed's own and libical's
// expansion of a feed's event.
#pragma once

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tamsu/calendar/testing/ics_stamp.hpp"
namespace tamsu::calendar::oracle_testing {

inline constexpr std::int64_t kDay = 86400;

using ics_testing::ics_stamp;

inline int draw(std::mt19937& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

// Two zones of the feed's own, with daylight time inside the year and
// across the new year.
inline constexpr const char* kZones =
    "BEGIN:VTIMEZONE\nTZID:New York\n"
    "BEGIN:STANDARD\nDTSTART:19671029T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\n"
    "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19870405T020000\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\n"
    "TZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
    "BEGIN:VTIMEZONE\nTZID:Down Under\n"
    "BEGIN:STANDARD\nDTSTART:20080406T030000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4\n"
    "TZOFFSETFROM:+1100\nTZOFFSETTO:+1000\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:20081005T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10\n"
    "TZOFFSETFROM:+1000\nTZOFFSETTO:+1100\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// The starts of the feed's first event, `duration` seconds long, that
// libical's expansion (its EXDATEs applied, zones read from the feed) puts
// in [w0, w1]: the same reach as the reader's, an end on or after w0 and a
// start on or before w1. (libical's own span of a day-long event runs to
// the end of the day after it.)
inline std::vector<std::int64_t> libical_feed_starts(const std::string& feed, std::int64_t duration,
                                                     std::int64_t w0, std::int64_t w1) {
  std::vector<std::int64_t> out;
  icalcomponent* calendar = icalparser_parse_string(feed.c_str());
  if (calendar == nullptr) return out;
  icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
  const auto at = [](std::int64_t t) {
    return icaltime_from_timet_with_zone(static_cast<time_t>(t), 0,
                                         icaltimezone_get_utc_timezone());
  };
  struct Reach {
    std::int64_t duration, w0, w1;
    std::vector<std::int64_t>* out;
  } reach{duration, w0, w1, &out};
  icalcomponent_foreach_recurrence(
      event, at(w0 - 40 * kDay), at(w1 + kDay),
      [](icalcomponent*, icaltime_span* span, void* data) {
        auto* r = static_cast<Reach*>(data);
        if (span->start <= r->w1 && span->start + r->duration >= r->w0) {
          r->out->push_back(span->start);
        }
      },
      &reach);
  icalcomponent_free(calendar);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tamsu::calendar::oracle_testing
