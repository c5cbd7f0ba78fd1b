// Dates alone in EXDATE beside added dates, read by the feed reader and by
// libical's expansion: the same starts are left out.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libical_oracle.hpp"
#include "tamsu/calendar/ics.hpp"
#include "tamsu/testing/scoped_time_zone.hpp"

namespace tamsu::calendar {
namespace {

using namespace oracle_testing;

// Timed UTC series and single events with RDATEs off the rule's starts (a
// half hour past, some hours either side of a day's edge) and EXDATEs that
// are dates alone, naming the days of added dates, of the rule's starts or
// of neither: the reader's starts in the window are libical's, whose day
// for a timed UTC start is UTC's.
TEST(LibicalOracle, DatesAloneInExdateLeaveOutAddedDatesAsLibicalDoes) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20270105);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  records::CalendarSubscription sub;
  sub.id = "s";
  constexpr std::int64_t kFirstDay2026 = 1767225600;
  int compared = 0;
  int added_left_out = 0;
  for (int n = 0; n < 200; ++n) {
    const std::int64_t start = kFirstDay2026 + pick(0, 700) * kDay + pick(0, 23) * 3600;
    std::string body =
        fmt::format("DTSTART:{}\nDTEND:{}\n", ics_stamp(start), ics_stamp(start + 3600));
    if (pick(0, 3) != 0) {
      body += fmt::format("RRULE:FREQ={};COUNT={}\n", pick(0, 1) == 0 ? "DAILY" : "WEEKLY",
                          pick(2, 10));
    }
    std::vector<std::int64_t> added;
    for (int i = pick(1, 4); i > 0; --i) {
      added.push_back(start + pick(1, 60) * kDay + pick(-8, 8) * 3600 + 1800);
      body += "RDATE:" + ics_stamp(added.back()) + "\n";
    }
    for (int i = pick(1, 3); i > 0; --i) {
      const std::int64_t named =
          pick(0, 2) == 0
              ? start + pick(0, 60) * kDay
              : added[static_cast<std::size_t>(pick(0, static_cast<int>(added.size()) - 1))];
      body += "EXDATE;VALUE=DATE:" + ics_stamp(named).substr(0, 8) + "\n";
    }
    const std::string feed =
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:d\n" + body + "END:VEVENT\nEND:VCALENDAR\n";
    const std::int64_t from = start - pick(0, 5) * kDay;
    const std::int64_t to = from + 90 * kDay;
    std::vector<std::int64_t> ours;
    for (const auto& event : parse_ics_feed(feed, sub, from, to, common::real_clock())) {
      ours.push_back(event.start_unix_seconds);
    }
    std::sort(ours.begin(), ours.end());
    const std::vector<std::int64_t> theirs = libical_feed_starts(feed, 3600, from - kDay, to);
    EXPECT_EQ(ours, theirs) << feed;
    compared += ours.empty() ? 0 : 1;
    for (std::int64_t t : added) {
      added_left_out += std::find(theirs.begin(), theirs.end(), t) == theirs.end() ? 1 : 0;
    }
  }
  EXPECT_GT(compared, 150);
  // The dates take added occurrences out of many feeds.
  EXPECT_GT(added_left_out, 40);
}

}  // namespace
}  // namespace tamsu::calendar
