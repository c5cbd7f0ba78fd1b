#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/testing/scoped_time_zone.hpp"

namespace tamsu::calendar {
namespace {

std::int64_t at_utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<std::int64_t>(::timegm(&tm));
}

class Recurrence : public ::testing::Test {
 protected:
  tamsu::testing::ScopedTimeZone utc_{"UTC"};

  std::vector<records::CalendarEvent> parse(std::string_view body,
                                            std::int64_t from = at_utc(2026, 1, 1),
                                            std::int64_t to = at_utc(2026, 12, 31)) {
    records::CalendarSubscription sub;
    sub.id = "s";
    sub.name = "Work";
    const std::string text = fmt::format("BEGIN:VCALENDAR\n{}END:VCALENDAR\n", body);
    return parse_ics_feed(text, sub, from, to, common::real_clock());
  }

  std::vector<std::int64_t> starts(std::string_view body) {
    std::vector<std::int64_t> out;
    for (const auto& event : parse(body)) out.push_back(event.start_unix_seconds);
    return out;
  }
};

std::string event(std::string_view dtstart, std::string_view rrule, std::string_view extra = "") {
  return fmt::format("BEGIN:VEVENT\nUID:r\nSUMMARY:Sync\nDTSTART{}\nRRULE:{}\n{}END:VEVENT\n",
                     dtstart, rrule, extra);
}

TEST_F(Recurrence, RulesGiveTheirStarts) {
  struct Case {
    std::string body;
    std::vector<std::int64_t> expected;
  };
  const auto days = [](int month, std::initializer_list<int> list, int hour = 9) {
    std::vector<std::int64_t> out;
    for (int d : list) out.push_back(at_utc(2026, month, d, hour));
    return out;
  };
  const Case cases[] = {
      {event(":20260304T090000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=5"),
       days(3, {4, 6, 9, 11, 13})},
      {event(":20260131T090000Z", "FREQ=MONTHLY;COUNT=4"),
       {at_utc(2026, 1, 31, 9), at_utc(2026, 3, 31, 9), at_utc(2026, 5, 31, 9),
        at_utc(2026, 7, 31, 9)}},
      {event(":20260302T090000Z", "FREQ=WEEKLY;COUNT=3", "EXDATE:20260309T090000Z\n"),
       days(3, {2, 16})},
      {event(":20260301T100000Z", "FREQ=DAILY;UNTIL=20260305T100000Z"),
       days(3, {1, 2, 3, 4, 5}, 10)},
      {event(":20260301T100000Z", "FREQ=DAILY;UNTIL=20260305"), days(3, {1, 2, 3, 4}, 10)},
      {event(":20260301T090000Z", "FREQ=DAILY;INTERVAL=0;COUNT=3"), days(3, {1, 2, 3})},
      {event(":20260301T090000Z", "FREQ=DAILY;INTERVAL=-2;COUNT=3"), days(3, {1, 2, 3})},
      {event(":20260113T090000Z", "FREQ=MONTHLY;BYDAY=2TU;COUNT=3"),
       {at_utc(2026, 1, 13, 9), at_utc(2026, 2, 10, 9), at_utc(2026, 3, 10, 9)}},
      {event(":20260130T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3"),
       {at_utc(2026, 1, 30, 9), at_utc(2026, 2, 27, 9), at_utc(2026, 3, 31, 9)}},
      {event(":20260302T090000Z", "FREQ=WEEKLY;BYDAY=2MO;COUNT=2"), days(3, {2, 9})},
      {event(":20260302T090000Z", "FREQ=DAILY;COUNT=0"), {}},
      {event(":20260302T090000Z", "FREQ=YEARLY;COUNT=3"), days(3, {2})},
      // A weekday list limits a daily rule.
      {event(":20260306T090000Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=4"),
       days(3, {6, 9, 10, 11})},
      // Weeks begin on the rule's WKST, Monday when it names none: every
      // other weekend keeps its Saturday and Sunday together.
      {event(":20260307T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,SU;COUNT=4"),
       days(3, {7, 8, 21, 22})},
      {event(":20260307T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA,SU;WKST=SU;COUNT=4"),
       days(3, {7, 15, 21, 29})},
      // The second weekday of each month; a position past the month's days
      // gives none.
      {event(":20260303T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=2;COUNT=3"),
       {at_utc(2026, 3, 3, 9), at_utc(2026, 4, 2, 9), at_utc(2026, 5, 4, 9)}},
      {event(":20260324T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-6;COUNT=2"),
       {at_utc(2026, 3, 24, 9), at_utc(2026, 4, 23, 9)}},
      {event(":20260330T090000Z", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=5;COUNT=2"),
       {at_utc(2026, 3, 30, 9), at_utc(2026, 6, 29, 9)}},
      // Days of the month: the last one, two a month, and Friday the 13th.
      {event(":20260131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=4"),
       {at_utc(2026, 1, 31, 9), at_utc(2026, 2, 28, 9), at_utc(2026, 3, 31, 9),
        at_utc(2026, 4, 30, 9)}},
      {event(":20260301T090000Z", "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=4"),
       {at_utc(2026, 3, 1, 9), at_utc(2026, 3, 15, 9), at_utc(2026, 4, 1, 9),
        at_utc(2026, 4, 15, 9)}},
      {event(":20260213T090000Z", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13;COUNT=2"),
       {at_utc(2026, 2, 13, 9), at_utc(2026, 3, 13, 9)}},
      // BYMONTH keeps the days of its months; the others are not counted.
      {event(":20260330T090000Z", "FREQ=DAILY;BYMONTH=3,5;COUNT=4"),
       {at_utc(2026, 3, 30, 9), at_utc(2026, 3, 31, 9), at_utc(2026, 5, 1, 9),
        at_utc(2026, 5, 2, 9)}},
      {event(":20260323T090000Z", "FREQ=WEEKLY;BYMONTH=3,5;COUNT=3"),
       {at_utc(2026, 3, 23, 9), at_utc(2026, 3, 30, 9), at_utc(2026, 5, 4, 9)}},
      {event(":20260115T090000Z", "FREQ=MONTHLY;BYMONTH=1,4,7,10;COUNT=3"),
       {at_utc(2026, 1, 15, 9), at_utc(2026, 4, 15, 9), at_utc(2026, 7, 15, 9)}},
      {event(":20260626T090000Z", "FREQ=MONTHLY;BYDAY=-1FR;BYMONTH=6,12;COUNT=2"),
       {at_utc(2026, 6, 26, 9), at_utc(2026, 12, 25, 9)}},
      // Every position a BYSETPOS list names: the first and last weekday.
      {event(":20260302T090000Z", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1;COUNT=4"),
       {at_utc(2026, 3, 2, 9), at_utc(2026, 3, 31, 9), at_utc(2026, 4, 1, 9),
        at_utc(2026, 4, 30, 9)}},
      // Names and values in any case.
      {event(":20260304T090000Z", "freq=weekly;byday=mo,we,fr;count=5"),
       days(3, {4, 6, 9, 11, 13})},
      {event(":20260113T090000Z", "Freq=Monthly;ByDay=2tu;Count=3"),
       {at_utc(2026, 1, 13, 9), at_utc(2026, 2, 10, 9), at_utc(2026, 3, 10, 9)}},
      {event(":20260307T090000Z", "freq=weekly;interval=2;byday=sa,su;wkst=su;count=4"),
       days(3, {7, 15, 21, 29})},
      {event(":20260301T100000Z", "freq=daily;until=20260305T100000Z;bymonth=3"),
       days(3, {1, 2, 3, 4, 5}, 10)},
      // Days of the month limit a daily rule, from the month's end too,
      // with a weekday, an interval or a month list beside them.
      {event(":20260301T090000Z", "FREQ=DAILY;BYMONTHDAY=1,15,-1;COUNT=6"),
       {at_utc(2026, 3, 1, 9), at_utc(2026, 3, 15, 9), at_utc(2026, 3, 31, 9),
        at_utc(2026, 4, 1, 9), at_utc(2026, 4, 15, 9), at_utc(2026, 4, 30, 9)}},
      {event(":20260213T090000Z", "FREQ=DAILY;BYDAY=FR;BYMONTHDAY=13;COUNT=2"),
       {at_utc(2026, 2, 13, 9), at_utc(2026, 3, 13, 9)}},
      {event(":20260101T090000Z", "FREQ=DAILY;INTERVAL=2;BYMONTHDAY=1,2,3;COUNT=4"),
       {at_utc(2026, 1, 1, 9), at_utc(2026, 1, 3, 9), at_utc(2026, 2, 2, 9),
        at_utc(2026, 3, 2, 9)}},
      {event(":20260131T090000Z", "FREQ=DAILY;BYMONTHDAY=31;BYMONTH=1,2,3,5;COUNT=3"),
       {at_utc(2026, 1, 31, 9), at_utc(2026, 3, 31, 9), at_utc(2026, 5, 31, 9)}},
      // Each day of a daily rule is a set of one: only its first or last
      // position names it.
      {event(":20260301T090000Z", "FREQ=DAILY;BYSETPOS=2;COUNT=3"), {}},
      {event(":20260301T090000Z", "FREQ=DAILY;BYSETPOS=3,-1;COUNT=2"), days(3, {1, 2})},
      // Positions pick from each week's set: the whole week from its start,
      // the days before DTSTART among them, within BYMONTH's months.
      {event(":20260306T090000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=-1;COUNT=3"),
       days(3, {6, 13, 20})},
      {event(":20260304T090000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=2;COUNT=3"),
       days(3, {4, 11, 18})},
      {event(":20260308T090000Z", "FREQ=WEEKLY;BYDAY=SA,SU;BYSETPOS=1;WKST=SU;COUNT=3"),
       days(3, {8, 15, 22})},
      {event(":20260320T090000Z", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;BYMONTH=3;COUNT=3"),
       days(3, {20, 27, 31})},
  };
  for (const Case& c : cases) EXPECT_EQ(starts(c.body), c.expected) << c.body;
}

constexpr std::string_view kNewYork =
    "BEGIN:VTIMEZONE\nTZID:New York\n"
    "BEGIN:STANDARD\nDTSTART:19671029T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\n"
    "TZOFFSETTO:-0500\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19870405T020000\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\n"
    "TZOFFSETTO:-0400\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

TEST_F(Recurrence, OccurrencesKeepTheirWallClockAndOverridesReplaceThem) {
  const std::string weekly =
      std::string(kNewYork) + event(";TZID=New York:20260302T100000", "FREQ=WEEKLY;COUNT=2");
  auto plain = parse(weekly);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].start_unix_seconds, at_utc(2026, 3, 2, 15));
  EXPECT_EQ(plain[1].start_unix_seconds, at_utc(2026, 3, 9, 14));
  EXPECT_NE(plain[0].id, plain[1].id);
  EXPECT_EQ(parse(weekly), plain);

  const std::string moved = weekly +
                            "BEGIN:VEVENT\nUID:r\nRECURRENCE-ID;TZID=New York:20260309T100000\n"
                            "DTSTART;TZID=New York:20260309T140000\nSUMMARY:Moved\nEND:VEVENT\n";
  auto overridden = parse(moved);
  ASSERT_EQ(overridden.size(), 2u);
  EXPECT_EQ(overridden[1].start_unix_seconds, at_utc(2026, 3, 9, 18));
  EXPECT_EQ(overridden[1].title, "Moved");
  EXPECT_EQ(overridden[1].id, plain[1].id);

  const std::string cancelled =
      weekly +
      "BEGIN:VEVENT\nUID:r\nRECURRENCE-ID;TZID=New York:20260309T100000\n"
      "DTSTART;TZID=New York:20260309T100000\nSTATUS:CANCELLED\nEND:VEVENT\n";
  auto one = parse(cancelled);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], plain[0]);

  EXPECT_TRUE(parse(event(":20260302T090000Z", "FREQ=WEEKLY", "STATUS:CANCELLED\n")).empty());
}

// RDATE adds occurrences to a series or to a single event: in their own
// zone, as dates or periods, each once, EXDATE and RECURRENCE-ID naming
// them as they name the rule's; they do not count towards COUNT.
TEST_F(Recurrence, AddedDatesJoinTheSet) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::string body;
    Spans expected;
  };
  const auto hour = [](int month, int day, int h, int length = 3600) {
    return std::pair{at_utc(2026, month, day, h), at_utc(2026, month, day, h) + length};
  };
  const std::string ny = std::string(kNewYork);
  const Case cases[] = {
      {ny + event(";TZID=New York:20260302T100000", "FREQ=WEEKLY;COUNT=2",
                  "DTEND;TZID=New York:20260302T110000\nRDATE;TZID=New York:20260304T120000\n"
                  "RDATE:20260401T150000Z\n"),
       {hour(3, 2, 15), hour(3, 9, 14), hour(3, 4, 17), hour(4, 1, 15)}},
      // One on a start the rule gives, and one that EXDATE names.
      {event(":20260302T090000Z", "FREQ=WEEKLY;COUNT=2",
             "RDATE:20260309T090000Z,20260310T090000Z\nEXDATE:20260310T090000Z\n"),
       {hour(3, 2, 9, 1800), hour(3, 9, 9, 1800)}},
      // A single event's set: its start, then the added ones; a period
      // brings its own length, and one past the window is not kept.
      {"BEGIN:VEVENT\nUID:r\nDTSTART:20260302T090000Z\nDTEND:20260302T100000Z\n"
       "RDATE;VALUE=PERIOD:20260305T090000Z/PT2H,20260306T090000Z/20260306T093000Z\n"
       "RDATE:20260303T090000Z,20270105T090000Z\nEND:VEVENT\n",
       {hour(3, 2, 9), hour(3, 5, 9, 7200), hour(3, 6, 9, 1800), hour(3, 3, 9)}},
      {"BEGIN:VEVENT\nUID:r\nDTSTART:20260302T090000Z\nRDATE:20260303T090000Z\n"
       "EXDATE:20260302T090000Z\nEND:VEVENT\n",
       {hour(3, 3, 9, 1800)}},
      // Day-long dates last the master's days.
      {"BEGIN:VEVENT\nUID:r\nDTSTART;VALUE=DATE:20260302\nDTEND;VALUE=DATE:20260304\n"
       "RRULE:FREQ=MONTHLY;COUNT=1\nRDATE;VALUE=DATE:20260310\nEND:VEVENT\n",
       {{at_utc(2026, 3, 2), at_utc(2026, 3, 4)}, {at_utc(2026, 3, 10), at_utc(2026, 3, 12)}}},
  };
  for (const Case& c : cases) {
    Spans got;
    for (const auto& e : parse(c.body)) got.emplace_back(e.start_unix_seconds, e.end_unix_seconds);
    EXPECT_EQ(got, c.expected) << c.body;
  }

  // An added occurrence moved by its RECURRENCE-ID keeps its id.
  const std::string series =
      event(":20260302T090000Z", "FREQ=WEEKLY;COUNT=1", "RDATE:20260304T090000Z\n");
  const auto plain = parse(series);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_NE(plain[0].id, plain[1].id);
  const auto moved = parse(series +
                           "BEGIN:VEVENT\nUID:r\nRECURRENCE-ID:20260304T090000Z\n"
                           "DTSTART:20260304T130000Z\nSUMMARY:Moved\nEND:VEVENT\n");
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].start_unix_seconds, at_utc(2026, 3, 4, 13));
  EXPECT_EQ(moved[1].title, "Moved");
  EXPECT_EQ(moved[1].id, plain[1].id);
}

// An EXDATE that is a date alone leaves out a timed series' occurrence on
// that day, the day as the series' own zone has it, and a single event's
// start when added dates make it a set.
TEST_F(Recurrence, DatesInExdateLeaveOutTheirDays) {
  struct Case {
    std::string body;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {event(":20260302T090000Z", "FREQ=DAILY;COUNT=4", "EXDATE;VALUE=DATE:20260304,20260305\n"),
       {at_utc(2026, 3, 2, 9), at_utc(2026, 3, 3, 9)}},
      // 22:00 in New York is 03:00 UTC the next day.
      {std::string(kNewYork) + event(";TZID=New York:20260302T220000", "FREQ=DAILY;COUNT=3",
                                     "EXDATE;VALUE=DATE:20260303\n"),
       {at_utc(2026, 3, 3, 3), at_utc(2026, 3, 5, 3)}},
      {"BEGIN:VEVENT\nUID:r\nDTSTART:20260302T090000Z\nRDATE:20260303T090000Z\n"
       "EXDATE;VALUE=DATE:20260302\nEND:VEVENT\n",
       {at_utc(2026, 3, 3, 9)}},
      // Added dates too, by the day the series' zone gives them: 03:00 UTC
      // on the 5th is still the 4th in New York.
      {event(":20260302T090000Z", "FREQ=DAILY;COUNT=2",
             "RDATE:20260310T150000Z\nEXDATE;VALUE=DATE:20260310\n"),
       {at_utc(2026, 3, 2, 9), at_utc(2026, 3, 3, 9)}},
      {"BEGIN:VEVENT\nUID:r\nDTSTART:20260302T090000Z\nRDATE:20260303T090000Z\n"
       "EXDATE;VALUE=DATE:20260303\nEND:VEVENT\n",
       {at_utc(2026, 3, 2, 9)}},
      {std::string(kNewYork) + event(";TZID=New York:20260302T220000", "FREQ=DAILY;COUNT=1",
                                     "RDATE:20260305T030000Z\nEXDATE;VALUE=DATE:20260304\n"),
       {at_utc(2026, 3, 3, 3)}},
      {std::string(kNewYork) + event(";TZID=New York:20260302T220000", "FREQ=DAILY;COUNT=1",
                                     "RDATE:20260305T030000Z\nEXDATE;VALUE=DATE:20260305\n"),
       {at_utc(2026, 3, 3, 3), at_utc(2026, 3, 5, 3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(starts(c.body), c.expected) << c.body;
}

// An occurrence moved by its RECURRENCE-ID is shown where it was moved to
// and nowhere else: not at all when that is outside the window, alone when
// only it reaches the window.
TEST_F(Recurrence, AMovedOccurrenceShowsOnlyWhereItWasMovedTo) {
  const auto moved = [](std::string_view series_start, std::string_view original,
                        std::string_view to) {
    return event(series_start, "FREQ=WEEKLY;COUNT=2") +
           fmt::format(
               "BEGIN:VEVENT\nUID:r\nRECURRENCE-ID:{}\nDTSTART:{}\nSUMMARY:Moved\n"
               "END:VEVENT\n",
               original, to);
  };
  struct Case {
    std::string body;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {moved(":20260302T090000Z", "20260309T090000Z", "20270301T090000Z"), {at_utc(2026, 3, 2, 9)}},
      {moved(":20260302T090000Z", "20260309T090000Z", "20251201T090000Z"), {at_utc(2026, 3, 2, 9)}},
      {moved(":20260302T090000Z", "20260309T090000Z", "20260310T130000Z"),
       {at_utc(2026, 3, 2, 9), at_utc(2026, 3, 10, 13)}},
      {moved(":20251208T090000Z", "20251215T090000Z", "20260105T090000Z"), {at_utc(2026, 1, 5, 9)}},
  };
  for (const Case& c : cases) EXPECT_EQ(starts(c.body), c.expected) << c.body;
}

// A day-long event ends at the next local midnight, though a change of
// clocks makes that day 23 or 25 hours long: its own day, the series'
// first, or one it repeats on; one that names no end lasts its one day.
TEST(AllDayEvents, EndAtTheLocalMidnightOfTheirLastDay) {
  tamsu::testing::ScopedTimeZone berlin("Europe/Berlin");
  // Local midnight in Berlin: an hour east of UTC in winter, two in summer.
  const auto midnight = [](int month, int day) {
    const bool summer =
        (month > 3 || (month == 3 && day >= 30)) && (month < 10 || (month == 10 && day <= 25));
    return at_utc(2026, month, day) - (summer ? 7200 : 3600);
  };
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::string body;
    Spans expected;
  };
  const auto all_day = [](std::string_view start, std::string_view length, std::string_view rule) {
    return fmt::format("BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:{}\n{}\n{}END:VEVENT\n", start,
                       length, rule.empty() ? "" : fmt::format("RRULE:{}\n", rule));
  };
  // Days of `length` days from each first day (month, day) given.
  const auto spans = [&](int length, std::initializer_list<std::pair<int, int>> first_days) {
    Spans out;
    for (auto [month, day] : first_days)
      out.emplace_back(midnight(month, day), midnight(month, day + length));
    return out;
  };
  const Case cases[] = {
      {all_day("20260322", "DTEND;VALUE=DATE:20260323", "FREQ=WEEKLY;COUNT=3"),
       spans(1, {{3, 22}, {3, 29}, {4, 5}})},
      {all_day("20260329", "DTEND;VALUE=DATE:20260330", "FREQ=WEEKLY;COUNT=2"),
       spans(1, {{3, 29}, {4, 5}})},
      {all_day("20261018", "DTEND;VALUE=DATE:20261020", "FREQ=WEEKLY;COUNT=2"),
       spans(2, {{10, 18}, {10, 25}})},
      {all_day("20260329", "DURATION:P1D", ""), spans(1, {{3, 29}})},
      {all_day("20261024", "DURATION:P2D", "FREQ=DAILY;COUNT=1"), spans(2, {{10, 24}})},
      // Without an end or a duration a day-long event lasts its one day.
      {all_day("20260329", "", ""), spans(1, {{3, 29}})},
      {all_day("20261018", "", "FREQ=WEEKLY;COUNT=2"), spans(1, {{10, 18}, {10, 25}})},
  };
  records::CalendarSubscription sub;
  sub.id = "s";
  for (const Case& c : cases) {
    const std::string text = fmt::format("BEGIN:VCALENDAR\n{}END:VCALENDAR\n", c.body);
    Spans got;
    for (const auto& e : parse_ics_feed(text, sub, at_utc(2026, 3, 1), at_utc(2026, 11, 30),
                                        common::real_clock())) {
      got.emplace_back(e.start_unix_seconds, e.end_unix_seconds);
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// A day-long series whose UNTIL is a UTC time keeps the last day it names
// wherever the desktop is: some calendars write midnight UTC of that day,
// others its local midnight in UTC. West of UTC the day's local midnight
// comes after the former, east of it before.
TEST(AllDayEvents, AnUntilInUtcKeepsTheLastDayItNames) {
  struct Case {
    const char* zone;
    const char* until;
    int last_day;
  };
  const Case cases[] = {
      {"America/New_York", "20260310T000000Z", 10},
      {"America/New_York", "20260310", 10},
      {"America/New_York", "20260310T040000Z", 10},
      {"America/New_York", "20260309T230000Z", 9},
      {"Pacific/Honolulu", "20260310T000000Z", 10},
      {"Europe/Berlin", "20260310T000000Z", 10},
      {"Europe/Berlin", "20260309T230000Z", 10},
      {"Europe/Berlin", "20260309T225959Z", 9},
      {"UTC", "20260310T000000Z", 10},
      {"UTC", "20260309T235959Z", 9},
  };
  records::CalendarSubscription sub;
  sub.id = "s";
  for (const Case& c : cases) {
    tamsu::testing::ScopedTimeZone zone(c.zone);
    const std::string text = fmt::format(
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20260307\n"
        "DTEND;VALUE=DATE:20260308\nRRULE:FREQ=DAILY;UNTIL={}\nEND:VEVENT\nEND:VCALENDAR\n",
        c.until);
    const auto events =
        parse_ics_feed(text, sub, at_utc(2026, 3, 1), at_utc(2026, 4, 30), common::real_clock());
    ASSERT_FALSE(events.empty()) << c.zone << " " << c.until;
    EXPECT_EQ(events.size(), static_cast<std::size_t>(c.last_day - 6)) << c.zone << " " << c.until;
    // The last one starts at the local midnight of its day.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = c.last_day;
    tm.tm_isdst = -1;
    EXPECT_EQ(events.back().start_unix_seconds, static_cast<std::int64_t>(std::mktime(&tm)))
        << c.zone << " " << c.until;
  }
}

TEST_F(Recurrence, OldSeriesStillReachTheWindow) {
  const std::int64_t now = at_utc(2026, 3, 10);
  auto daily = parse(event(":20200310T090000Z", "FREQ=DAILY"), now, now + 60 * 86400);
  ASSERT_FALSE(daily.empty());
  EXPECT_EQ(daily.front().start_unix_seconds, at_utc(2026, 3, 9, 9));
  EXPECT_EQ(daily.back().start_unix_seconds, at_utc(2026, 5, 8, 9));
  auto weekly = parse(event(":20200302T090000Z", "FREQ=WEEKLY;BYDAY=MO,TH"), now, now + 14 * 86400);
  ASSERT_FALSE(weekly.empty());
  EXPECT_EQ(weekly.front().start_unix_seconds, at_utc(2026, 3, 9, 9));
  auto monthly = parse(event(":20200315T090000Z", "FREQ=MONTHLY"), now, now + 60 * 86400);
  ASSERT_EQ(monthly.size(), 2u);
  EXPECT_EQ(monthly.front().start_unix_seconds, at_utc(2026, 3, 15, 9));
}

// A counted series that began long ago ends on its last occurrence, years
// and thousands of days after its start (the occurrences before the window
// counted, not walked).
TEST_F(Recurrence, LongCountedSeriesEndOnTheirLastOccurrence) {
  struct Case {
    std::string body;
    std::int64_t from;
    std::size_t size;
    std::int64_t first;
    std::int64_t last;
  };
  const Case cases[] = {
      {event(":20180101T090000Z", "FREQ=DAILY;COUNT=3000"), at_utc(2026, 2, 17), 32,
       at_utc(2026, 2, 16, 9), at_utc(2026, 3, 19, 9)},
      {event(":20180101T090000Z", "FREQ=DAILY;INTERVAL=3;COUNT=1000"), at_utc(2026, 2, 15), 11,
       at_utc(2026, 2, 15, 9), at_utc(2026, 3, 17, 9)},
      {event(":20150105T090000Z", "FREQ=DAILY;BYDAY=MO,WE,FR;COUNT=1700"), at_utc(2025, 10, 13), 14,
       at_utc(2025, 10, 13, 9), at_utc(2025, 11, 12, 9)},
      // The Tuesday of the first week comes before the start and is not counted.
      {event(":20100107T090000Z", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;WKST=SU;COUNT=850"),
       at_utc(2026, 3, 22), 5, at_utc(2026, 3, 24, 9), at_utc(2026, 4, 21, 9)},
      {event(":20010109T090000Z", "FREQ=MONTHLY;BYDAY=2TU;COUNT=300"), at_utc(2025, 11, 9), 2,
       at_utc(2025, 11, 11, 9), at_utc(2025, 12, 9, 9)},
      // Months without a 31st hold no occurrence and count none.
      {event(":19900131T090000Z", "FREQ=MONTHLY;COUNT=249"), at_utc(2025, 7, 11), 1,
       at_utc(2025, 7, 31, 9), at_utc(2025, 7, 31, 9)},
      // More than 400 years of months, counted a calendar round at a time.
      {event(":15010113T090000Z", "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=13,-1;COUNT=2519"),
       at_utc(2025, 7, 14), 1, at_utc(2025, 8, 13, 9), at_utc(2025, 8, 13, 9)},
      // Only the days of BYMONTH's months count: eight Marches, then five days.
      {event(":20180301T090000Z", "FREQ=DAILY;BYMONTH=3;COUNT=253"), at_utc(2026, 2, 20), 5,
       at_utc(2026, 3, 1, 9), at_utc(2026, 3, 5, 9)},
      // 31 January Mondays from 2019 to 2025.
      {event(":20190107T090000Z", "FREQ=WEEKLY;BYMONTH=1;COUNT=33"), at_utc(2025, 12, 20), 2,
       at_utc(2026, 1, 5, 9), at_utc(2026, 1, 12, 9)},
      {event(":20100115T090000Z", "FREQ=MONTHLY;BYMONTH=1,7;COUNT=33"), at_utc(2025, 12, 20), 1,
       at_utc(2026, 1, 15, 9), at_utc(2026, 1, 15, 9)},
      // More than 400 years of BYMONTH's days, counted a calendar round at a
      // time (worked out by walking every day).
      {event(":15010201T090000Z", "FREQ=DAILY;BYMONTH=2;COUNT=14831"), at_utc(2026, 1, 20), 3,
       at_utc(2026, 2, 1, 9), at_utc(2026, 2, 3, 9)},
      {event(":15010107T090000Z", "FREQ=DAILY;BYDAY=MO,FR;BYMONTH=1,12;COUNT=9291"),
       at_utc(2025, 12, 1), 3, at_utc(2025, 12, 1, 9), at_utc(2025, 12, 8, 9)},
      {event(":15010604T090000Z", "FREQ=WEEKLY;BYDAY=TU,TH;BYMONTH=6,7;COUNT=9152"),
       at_utc(2026, 6, 1), 3, at_utc(2026, 6, 2, 9), at_utc(2026, 6, 9, 9)},
      {event(":17000101T090000Z", "FREQ=DAILY;INTERVAL=3;BYDAY=MO,FR;BYMONTH=1,12;COUNT=1927"),
       at_utc(2025, 12, 1), 3, at_utc(2025, 12, 12, 9), at_utc(2026, 1, 2, 9)},
      // Days of the month of a daily rule, and a weekly rule's positions,
      // counted before the window; over 400 years with BYMONTH's months.
      {event(":20180101T090000Z", "FREQ=DAILY;BYMONTHDAY=1,-1;COUNT=197"), at_utc(2026, 2, 17), 2,
       at_utc(2026, 2, 28, 9), at_utc(2026, 3, 1, 9)},
      {event(":20100115T090000Z",
             "FREQ=DAILY;INTERVAL=3;BYMONTHDAY=2,-1,15;BYMONTH=1,2,12;COUNT=45"),
       at_utc(2025, 12, 1), 2, at_utc(2025, 12, 31, 9), at_utc(2026, 1, 15, 9)},
      {event(":15010103T090000Z", "FREQ=DAILY;BYMONTHDAY=3,-2;BYMONTH=1,12;COUNT=2100"),
       at_utc(2025, 12, 1), 2, at_utc(2025, 12, 3, 9), at_utc(2025, 12, 30, 9)},
      {event(":20180105T090000Z", "FREQ=WEEKLY;BYDAY=MO,WE,FR;BYSETPOS=-1;COUNT=427"),
       at_utc(2026, 2, 17), 3, at_utc(2026, 2, 20, 9), at_utc(2026, 3, 6, 9)},
      {event(":20100301T090000Z",
             "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1;BYMONTH=3,4;WKST=SU;"
             "COUNT=152"),
       at_utc(2026, 3, 1), 5, at_utc(2026, 3, 9, 9), at_utc(2026, 4, 6, 9)},
      {event(":15010606T090000Z", "FREQ=WEEKLY;BYDAY=TU,TH;BYSETPOS=2;BYMONTH=6,7;COUNT=4427"),
       at_utc(2026, 6, 1), 3, at_utc(2026, 6, 4, 9), at_utc(2026, 6, 18, 9)},
      // Ended before the window.
      {event(":20180101T090000Z", "FREQ=DAILY;COUNT=3000"), at_utc(2026, 3, 21), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto events = parse(c.body, c.from, c.from + 60 * 86400);
    ASSERT_EQ(events.size(), c.size) << c.body;
    if (events.empty()) continue;
    EXPECT_EQ(events.front().start_unix_seconds, c.first) << c.body;
    EXPECT_EQ(events.back().start_unix_seconds, c.last) << c.body;
  }
}

// A feed far past any calendar, series by the thousand or a long text
// repeated every day, yields its first events in feed order up to a bound
// (each counted as a KiB and its texts) instead of taking the machine's
// memory: a 20 MiB feed of small daily series gave seventeen million
// events.
TEST_F(Recurrence, FeedsPastAnyCalendarStopAtABound) {
  std::string series;
  for (int i = 0; i < 2200; ++i) {
    series += fmt::format(
        "BEGIN:VEVENT\nUID:t{}\nDTSTART:20260101T090000Z\nRRULE:FREQ=DAILY\nSUMMARY:{}\n"
        "END:VEVENT\n",
        i, std::string(1024, 's'));
  }
  const std::string first_series = series.substr(0, series.find("BEGIN:VEVENT", 1));
  const std::string long_text =
      event(":20260101T090000Z", "FREQ=DAILY", "DESCRIPTION:" + std::string(5 << 20, 'x') + "\n");
  const std::int64_t from = at_utc(2026, 3, 1);
  const auto first = parse(first_series, from, from + 60 * 86400);
  ASSERT_EQ(first.size(), 61u);
  for (const std::string& body : {series, long_text}) {
    const auto events = parse(body, from, from + 60 * 86400);
    std::size_t bytes = 0;
    for (const auto& e : events) {
      bytes += 1024 + e.uid.size() + e.title.size() + e.description.value_or("").size();
    }
    EXPECT_LE(bytes, std::size_t{256} << 20) << events.size() << " events";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().start_unix_seconds, at_utc(2026, 2, 28, 9));
    // The first series is whole.
    if (body == series) {
      ASSERT_GE(events.size(), first.size());
      EXPECT_EQ(std::vector(events.begin(), events.begin() + 61), first);
    }
  }
}

TEST_F(Recurrence, RepeatedIdKeepsTheLaterEvent) {
  auto events = parse(
      "BEGIN:VEVENT\nUID:x\nDTSTART:20260302T090000Z\nSUMMARY:first\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:y\nDTSTART:20260303T090000Z\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:x\nDTSTART:20260304T090000Z\nSUMMARY:second\nEND:VEVENT\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uid, "y");
  EXPECT_EQ(events[1].title, "second");
}

}  // namespace
}  // namespace tamsu::calendar
