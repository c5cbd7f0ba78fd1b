/*
 * Checks the calendar feed reader from small date helpers up to whole feeds. The low-level tests
 * call one parsing function with literal text, while the event tests wrap zone blocks and events
 * in a calendar through feed() and compare the parsed records with UTC seconds from utc(). Tests
 * that depend on local time hold a ScopedTimeZone for their whole body, because dates without a
 * usable zone fall back to the machine's zone. Most tests are tables of cases run in a loop, with
 * the failing input streamed into the message.
 */
#include "tamsu/calendar/ics.hpp"

#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/testing/scoped_time_zone.hpp"

namespace tamsu::calendar {
namespace {

using tamsu::testing::ScopedTimeZone;

// Northern zone defined by yearly rules. Because the blocks have an RRULE, their DTSTART dates
// from 1967 and 1987 are dropped as changes and supply just the 02:00 time of day. In 2026 the
// rules give 8 March and 1 November.
constexpr std::string_view kEastern =
    "BEGIN:VTIMEZONE\nTZID:US-Eastern\n"
    "BEGIN:STANDARD\nDTSTART:19671029T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\n"
    "TZOFFSETTO:-0500\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19870405T020000\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\n"
    "TZOFFSETTO:-0400\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// Southern zone, where daylight time spans the new year. In 2026 it ends on 5 April and begins on
// 4 October, so the start lies after the end and the wrapped comparison in the offset lookup is
// exercised.
constexpr std::string_view kSydneyLike =
    "BEGIN:VTIMEZONE\nTZID:Down-Under\n"
    "BEGIN:STANDARD\nDTSTART:20080406T030000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4\n"
    "TZOFFSETTO:+1000\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:20081005T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10\n"
    "TZOFFSETTO:+1100\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// The subscription that feed() parses under. Its id goes into the event ids, and its name and tag
// id are expected on the events, so changing a value here breaks the assertions in
// PropertiesOfOneEvent.
records::CalendarSubscription work() {
  records::CalendarSubscription sub;
  sub.id = "sub-1";
  sub.name = "Work";
  sub.tag_id = "team";
  return sub;
}

// Expected instants come from timegm, which ignores the TZ setting, so they stay right while a
// ScopedTimeZone is in force. struct tm counts years from 1900 and months from 0, hence the two
// subtractions.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Zones go before events inside one VCALENDAR. The default window covers 2026 up to the start of
// 31 December, so a test with events in other years has to pass its own bounds.
std::vector<records::CalendarEvent> feed(std::string_view zones, std::string_view events,
                                         std::int64_t from = utc(2026, 1, 1),
                                         std::int64_t to = utc(2026, 12, 31)) {
  std::string text = "BEGIN:VCALENDAR\n";
  text += zones;
  text += events;
  text += "END:VCALENDAR\n";
  return parse_ics_feed(text, work(), from, to, common::real_clock());
}

TEST(IcsDates, CivilTimesAndFieldReader) {
  // The day is checked against 1 to 31 and not against the month's length, so the surplus carries
  // over: February 2026 has 28 days, and day 30 becomes 2 March.
  EXPECT_EQ(civil_to_unix_seconds("2026", "02", "30", "00", "00", "00"), utc(2026, 3, 2));
  EXPECT_EQ(civil_to_unix_seconds("2026", "13", "01", "00", "00", "00"), std::nullopt);
  EXPECT_EQ(civil_to_unix_seconds("2026", "01", "01", "1x", "00", "00"), std::nullopt);
  EXPECT_EQ(read_decimal_field("5x", 0, 2), std::nullopt);
  EXPECT_EQ(read_decimal_field("-5", 0, 2), -5);
  // The range 0 to 2 would end between the two bytes of one UTF-8 character, and a field may not
  // cut a character apart.
  EXPECT_EQ(read_decimal_field("a\xC3\xA9", 0, 2), std::nullopt);
  // Start equal to end is an empty range, which is no number rather than zero.
  EXPECT_EQ(read_decimal_field("12", 1, 1), std::nullopt);
}

TEST(IcsDates, TransitionDays) {
  struct Case {
    std::int64_t month, ordinal;
    int expected_month, expected_day;
  };
  // Weekday 0 is Sunday. March 2026 begins on a Sunday, so its second one is the 8th. October's
  // last Sunday is the 25th, ordinal -2 goes back a week to the 18th, and ordinal 0 reads as the
  // last one.
  const Case cases[] = {
      {3, 2, 3, 8}, {11, 1, 11, 1}, {10, -1, 10, 25}, {10, -2, 10, 18}, {10, 0, 10, 25}};
  for (const Case& c : cases) {
    EXPECT_EQ(nth_weekday_of_month(2026, IcsTransitionRule{c.month, c.ordinal, 0, 0}),
              utc(2026, c.expected_month, c.expected_day))
        << c.month << "/" << c.ordinal;
  }
}

TEST(IcsDates, ZonesOfTheFeedOfTheDatabaseAndOfTheDesktop) {
  // Berlin is two hours ahead of UTC in July, so a fallback to local time shows up: 10:00 becomes
  // 08:00 UTC, which neither the New York nor the UTC cases could produce.
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    std::string_view zones;
    std::string_view dtstart;
    std::int64_t expected;
  };
  // Covers every route a start time can take: the feed's own zone, a database name with or without
  // quotes, local time and UTC. 10:00 in July at -0400 is 14:00 UTC; 10:00 on 15 January at +1100
  // is 23:00 the day before. 01:30 on 1 November happens twice in New York, and the earlier
  // instant, 05:30 UTC, is expected. A bare date starts at Berlin midnight, 22:00 UTC the day
  // before.
  const Case cases[] = {
      {kEastern, "DTSTART;TZID=US-Eastern:20260710T100000", utc(2026, 7, 10, 14)},
      {kEastern, "DTSTART;TZID=US-Eastern:20260110T100000", utc(2026, 1, 10, 15)},
      {kSydneyLike, "DTSTART;TZID=Down-Under:20260115T100000", utc(2026, 1, 14, 23)},
      {"", "DTSTART;TZID=America/New_York:20260710T100000", utc(2026, 7, 10, 14)},
      // In the spring-forward gap: the change itself.
      {"", "DTSTART;TZID=America/New_York:20260308T023000", utc(2026, 3, 8, 7)},
      {"", "DTSTART;TZID=\"America/New_York\":20261101T013000", utc(2026, 11, 1, 5, 30)},
      {"", "DTSTART:20260710T100000", utc(2026, 7, 10, 8)},
      {"", "DTSTART;TZID=Nowhere/Else:20260710T100000", utc(2026, 7, 10, 8)},
      {"", "DTSTART;VALUE=DATE:20260710", utc(2026, 7, 9, 22)},
      {"", "DTSTART:20260710T100000Z", utc(2026, 7, 10, 10)},
      {"", "DTSTART;TZID=UTC:20260710T100000", utc(2026, 7, 10, 10)},
  };
  for (const Case& c : cases) {
    const std::string event = fmt::format("BEGIN:VEVENT\nUID:u\n{}\nEND:VEVENT\n", c.dtstart);
    auto events = feed(c.zones, event);
    // An ASSERT and not an EXPECT, since the next line indexes events[0] and must not run on an
    // empty result.
    ASSERT_EQ(events.size(), 1u) << c.dtstart;
    EXPECT_EQ(events[0].start_unix_seconds, c.expected) << c.dtstart;
  }
}

// Zones written change by change, as generators working from the zone
// database do (a block's DTSTART and RDATEs, no yearly rule): each time
// takes the offset of the last change before it.
TEST(IcsDates, ZonesListingTheirChangesOneByOne) {
  // Summer-Ended is no database name, so its cases come right only through the feed's own block:
  // the fallback to this UTC machine would give 10:00 instead of 07:00.
  ScopedTimeZone machine("UTC");
  // The STANDARD block lists October 2025, 2026 and 2027 before the DAYLIGHT block lists March
  // 2026 and 2027, so the changes have to be sorted before they can be searched. Summer-Ended has
  // a single change, from +0400 to +0300 at the start of 2016.
  constexpr std::string_view kListed =
      "BEGIN:VTIMEZONE\nTZID:Europe/Berlin\n"
      "BEGIN:STANDARD\nDTSTART:20251026T030000\nTZNAME:CET\nTZOFFSETFROM:+0200\n"
      "TZOFFSETTO:+0100\nRDATE:20261025T030000,20271031T030000\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:20260329T020000\nTZNAME:CEST\nTZOFFSETFROM:+0100\n"
      "TZOFFSETTO:+0200\nRDATE:20270328T020000\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Summer-Ended\n"
      "BEGIN:STANDARD\nDTSTART:20160101T000000\nTZOFFSETFROM:+0400\nTZOFFSETTO:+0300\n"
      "END:STANDARD\nEND:VTIMEZONE\n";
  struct Case {
    std::string_view dtstart;
    std::int64_t expected;
  };
  // January 2026 follows the change of October 2025 to +0100, so 10:00 is 09:00 UTC. July 2025
  // comes before any listed change and takes that change's TZOFFSETFROM, +0200, giving 08:00. The
  // missing 02:30 on 29 March becomes the change at 01:00 UTC.
  const Case cases[] = {
      {"TZID=Europe/Berlin:20260115T100000", utc(2026, 1, 15, 9)},
      {"TZID=Europe/Berlin:20260710T100000", utc(2026, 7, 10, 8)},
      {"TZID=Europe/Berlin:20261110T100000", utc(2026, 11, 10, 9)},
      {"TZID=Europe/Berlin:20270710T100000", utc(2027, 7, 10, 8)},
      // Before the first change listed: the offset it changes from.
      {"TZID=Europe/Berlin:20250710T100000", utc(2025, 7, 10, 8)},
      // In the spring-forward gap: the change itself.
      {"TZID=Europe/Berlin:20260329T023000", utc(2026, 3, 29, 1)},
      {"TZID=Summer-Ended:20150710T100000", utc(2015, 7, 10, 6)},
      {"TZID=Summer-Ended:20260710T100000", utc(2026, 7, 10, 7)},
  };
  for (const Case& c : cases) {
    const std::string event =
        fmt::format("BEGIN:VEVENT\nUID:u\nDTSTART;{}\nEND:VEVENT\n", c.dtstart);
    // The cases run from 2015 to 2027, well outside the default window of feed().
    auto events = feed(kListed, event, utc(2015, 1, 1), utc(2027, 12, 31));
    ASSERT_EQ(events.size(), 1u) << c.dtstart;
    EXPECT_EQ(events[0].start_unix_seconds, c.expected) << c.dtstart;
  }
  // A weekly series in such a zone keeps its local time across the change.
  auto weekly = feed(kListed,
                     "BEGIN:VEVENT\nUID:w\nDTSTART;TZID=Europe/Berlin:20260323T100000\n"
                     "RRULE:FREQ=WEEKLY;COUNT=2\nEND:VEVENT\n");
  // Both occurrences are at 10:00 in Berlin. The clocks change on 29 March between them, so the
  // UTC times are 09:00 and 08:00, an hour short of seven days apart.
  ASSERT_EQ(weekly.size(), 2u);
  EXPECT_EQ(weekly[0].start_unix_seconds, utc(2026, 3, 23, 9));
  EXPECT_EQ(weekly[1].start_unix_seconds, utc(2026, 3, 30, 8));
}

// Zone generators write a change on "the first such weekday on or after a
// day" (Israel's summer time begins on the Friday before the last Sunday of
// March) as the weekday among seven days of the month, in either order; a
// run of days from the month's end names its last such weekday.
TEST(IcsDates, ZoneChangesOnTheWeekdayAmongTheDaysTheyList) {
  ScopedTimeZone machine("UTC");
  // The two zones describe the same changes in different words: BYMONTHDAY stands before BYDAY in
  // one and after it in the other, and October's last Sunday is written as -1SU or as a Sunday
  // among the days -7 to -1.
  constexpr std::string_view kZones =
      "BEGIN:VTIMEZONE\nTZID:Asia/Jerusalem\n"
      "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0300\nDTSTART:19700327T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=23,24,25,26,27,28,29;BYDAY=FR\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0200\nDTSTART:19701025T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Listed\n"
      "BEGIN:DAYLIGHT\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0300\nDTSTART:19700327T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=FR;BYMONTHDAY=23,24,25,26,27,28,29\nEND:DAYLIGHT\n"
      "BEGIN:STANDARD\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0200\nDTSTART:19701025T020000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=SU;BYMONTHDAY=-7,-6,-5,-4,-3,-2,-1\n"
      "END:STANDARD\nEND:VTIMEZONE\n";
  struct Case {
    std::string_view local;
    std::int64_t expected;
  };
  // 2026: summer time from Friday 27 March to Sunday 25 October, at 02:00.
  const Case cases[] = {
      {"20260310T100000", utc(2026, 3, 10, 8)},      {"20260326T100000", utc(2026, 3, 26, 8)},
      {"20260327T013000", utc(2026, 3, 26, 23, 30)}, {"20260327T033000", utc(2026, 3, 27, 0, 30)},
      {"20260710T100000", utc(2026, 7, 10, 7)},      {"20261024T100000", utc(2026, 10, 24, 7)},
      {"20261025T100000", utc(2026, 10, 25, 8)},     {"20270325T100000", utc(2027, 3, 25, 8)},
      {"20270326T100000", utc(2027, 3, 26, 7)},
  };
  // Both spellings must give the same instants. The change on 27 March 2026 falls at 00:00 UTC, so
  // 01:30 that day still has +0200 (23:30 UTC the day before) and 03:30 already has +0300 (00:30
  // UTC). In 2027 the Friday among the listed days is the 26th, which is why the 25th and 26th
  // differ.
  for (std::string_view zone : {"Asia/Jerusalem", "Listed"}) {
    for (const Case& c : cases) {
      const std::string event =
          fmt::format("BEGIN:VEVENT\nUID:u\nDTSTART;TZID={}:{}\nEND:VEVENT\n", zone, c.local);
      auto events = feed(kZones, event, utc(2026, 1, 1), utc(2027, 12, 31));
      ASSERT_EQ(events.size(), 1u) << zone << " " << c.local;
      EXPECT_EQ(events[0].start_unix_seconds, c.expected) << zone << " " << c.local;
    }
  }
}

TEST(IcsText, LinesEscapesAndTokens) {
  // An unknown escape keeps its backslash, and so does a lone backslash at the end of the text.
  EXPECT_EQ(unescape_ics_text("a\\,b\\;c\\nd\\\\e\\x\\"), "a,b;c\nd\\e\\x\\");
  // The colon inside the quotes must not end the parameters, and the one after MAILTO belongs to
  // the value because the split happens at the first colon outside quotes.
  auto line = split_content_line("ATTENDEE;CN=\"Doe: Jane\";ROLE=X:MAILTO:j@x.org");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->name, "ATTENDEE");
  EXPECT_EQ(line->params, "CN=\"Doe: Jane\";ROLE=X");
  EXPECT_EQ(line->value, "MAILTO:j@x.org");
  EXPECT_EQ(split_content_line("NOCOLON"), std::nullopt);
  EXPECT_EQ(tzid_param("VALUE=DATE-TIME;TZID=\"Europe/Berlin\""), "Europe/Berlin");

  struct Case {
    std::string_view token;
    std::optional<ByDay> expected;
  };
  // Weekday names are read in any case.
  const Case cases[] = {{"MO", ByDay{1, 1}},   {"2TU", ByDay{2, 2}}, {"-1FR", ByDay{-1, 5}},
                        {"+3WE", ByDay{3, 3}}, {"mo", ByDay{1, 1}},  {"-2sU", ByDay{-2, 0}},
                        {"-", std::nullopt},   {"XX", std::nullopt}};
  // A token without a number means ordinal 1. A lone sign is too short to hold a weekday, and XX
  // names none.
  for (const Case& c : cases) EXPECT_EQ(parse_byday_token(c.token), c.expected) << c.token;
}

TEST(IcsEvents, PropertiesOfOneEvent) {
  ScopedTimeZone utc_zone("UTC");
  // Event a has a folded description, a property name in lower case and an alarm whose own
  // DESCRIPTION must not replace the event's. Event b has the bare minimum. The last two, one
  // without a UID and one with an unreadable start, are dropped without losing the others.
  auto events = feed("",
                     "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20260710T100000Z\r\n"
                     "DESCRIPTION:ab\r\n c\r\n"
                     "attendee;CN=\"Doe: Jane\":MAILTO:j@x.org\r\n"
                     "ATTENDEE:urn:x\r\n"
                     "BEGIN:VALARM\r\nDESCRIPTION:alarm\r\nEND:VALARM\r\n"
                     "LOCATION:Room 4\r\nDURATION:PT45M\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\nUID:b\nDTSTART:20260710T100000Z\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nDTSTART:20260710T100000Z\nSUMMARY:no uid\nEND:VEVENT\n"
                     "BEGIN:VEVENT\nUID:c\nDTSTART:2026071XT100000Z\nEND:VEVENT\n");
  ASSERT_EQ(events.size(), 2u);
  const records::CalendarEvent& a = events[0];
  EXPECT_EQ(a.description, "abc");
  EXPECT_EQ(a.location, "Room 4");
  EXPECT_EQ(a.title, "(no title)");
  EXPECT_EQ(a.end_unix_seconds - a.start_unix_seconds, 2700);
  ASSERT_EQ(a.attendees.size(), 2u);
  EXPECT_EQ(a.attendees[0].display_name, "Doe: Jane");
  EXPECT_EQ(a.attendees[0].email, "j@x.org");
  // An attendee whose value is not a mail address still takes its place in the list, as an empty
  // record.
  EXPECT_EQ(a.attendees[1], records::CalendarAttendee{});
  EXPECT_EQ(a.subscription_name, "Work");
  EXPECT_EQ(a.subscription_tag_id, "team");
  EXPECT_EQ(a.id, calendar_event_id("sub-1", "a"));
  // With neither an end nor a duration, an event lasts 30 minutes.
  EXPECT_EQ(events[1].end_unix_seconds - events[1].start_unix_seconds, 1800);

  // Line ends do not matter.
  const std::string lf =
      "BEGIN:VEVENT\nUID:x\nDTSTART:20260710T100000Z\nSUMMARY:ab\n c\nEND:VEVENT\n";
  // Every line feed gets a carriage return, the one inside the folded SUMMARY too, so joining
  // lines is compared as well as splitting them.
  std::string crlf;
  for (char ch : lf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(feed("", lf), feed("", crlf));
  EXPECT_EQ(feed("", lf)[0].title, "abc");
}

// Numbers far beyond any calendar read as what they can be: the first
// occurrence alone, an unreadable duration, a zone change that never comes.
TEST(IcsEvents, NumbersBeyondAnyCalendar) {
  ScopedTimeZone utc_zone("UTC");
  // The ordinal is the largest std::int64_t, which still reads as a number but which no month can
  // satisfy. The standard rule then yields no date and the zone stays at +0100 all year, so 09:00
  // in July is 08:00 UTC.
  constexpr std::string_view kFarChange =
      "BEGIN:VTIMEZONE\nTZID:Far\n"
      "BEGIN:STANDARD\nDTSTART:19701025T030000\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=9223372036854775807SU\nTZOFFSETTO:+0100\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\n"
      "TZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\n";
  struct Case {
    std::string_view zones;
    std::string lines;
    std::int64_t start, end;
  };
  const std::int64_t nine = utc(2026, 3, 2, 9);
  // One such week count is already beyond the longest duration accepted. Repeated 1600 times, the
  // sum would pass the range of std::int64_t if it were not refused on the way.
  std::string many_weeks = "DTSTART:20260302T090000Z\nDURATION:P";
  for (int i = 0; i < 1600; ++i) many_weeks += "9999999999W";
  many_weeks += "\n";
  // The huge intervals leave the first occurrence alone. The unreadable duration falls back to 30
  // minutes, while 99999999 weeks, about 6.05e13 seconds, is under the limit and is kept exactly.
  const Case cases[] = {
      {"", "DTSTART:20260302T090000Z\nRRULE:FREQ=DAILY;INTERVAL=9223372036854775807\n", nine,
       nine + 1800},
      {"", "DTSTART:20260302T090000Z\nRRULE:FREQ=WEEKLY;INTERVAL=9223372036854775807\n", nine,
       nine + 1800},
      {"", "DTSTART:20260302T090000Z\nRRULE:FREQ=MONTHLY;INTERVAL=9223372036854775807\n", nine,
       nine + 1800},
      {"", many_weeks, nine, nine + 1800},
      {"", "DTSTART:20260302T090000Z\nDURATION:P99999999W\n", nine, nine + 99999999 * 604800LL},
      {kFarChange, "DTSTART;TZID=Far:20260702T090000\n", utc(2026, 7, 2, 8),
       utc(2026, 7, 2, 8) + 1800},
  };
  for (const Case& c : cases) {
    auto events = feed(c.zones, fmt::format("BEGIN:VEVENT\nUID:n\n{}END:VEVENT\n", c.lines));
    // The message is cut to 120 characters because the repeated weeks make a line of over 17,000.
    ASSERT_EQ(events.size(), 1u) << c.lines.substr(0, 120);
    EXPECT_EQ(events[0].start_unix_seconds, c.start) << c.lines.substr(0, 120);
    EXPECT_EQ(events[0].end_unix_seconds, c.end) << c.lines.substr(0, 120);
  }
}

// A feed is whole when its last BEGIN or END line closes the calendar: one
// cut short ends without it, or inside a component.
TEST(IcsText, WholeFeedsEndWithTheirCalendar) {
  struct Case {
    std::string_view text;
    bool whole;
  };
  // The marker may be in any case, folded across two lines, or followed by blank lines and other
  // properties. END:VCALENDA is a marker cut short, and a second calendar left open makes the feed
  // incomplete although the first one was closed.
  const Case cases[] = {
      {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", true},
      {"BEGIN:VCALENDAR\nEND:VCALENDAR", true},
      {"BEGIN:VCALENDAR\nend:vcalendar\n\n\r\n", true},
      {"BEGIN:VCALENDAR\nEND:VCAL\n ENDAR\n", true},
      {"BEGIN:VCALENDAR\nEND:VCALENDAR\nX-AFTER:1\n", true},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nSUMMARY:Sy", false},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\n", false},
      {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\nEND:VCALENDA", false},
      {"BEGIN:VCALENDAR\nEND:VCALENDAR\nBEGIN:VCALENDAR\nBEGIN:VEVENT\n", false},
      {"BEGIN:VCALENDAR\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ics_feed_is_whole(c.text), c.whole) << c.text;
}

TEST(IcsEvents, EventIdIsZeroKeySipHash) {
  // A literal id pins the result itself: a change to the hash or to how the two parts are joined
  // fails here, where comparing two computed ids would not notice.
  EXPECT_EQ(calendar_event_id("a", "b"), "f0aee6ac412cb313");
  EXPECT_NE(calendar_event_id("a", "b"), calendar_event_id("a", "c"));
}

}  // namespace
}  // namespace tamsu::calendar
