// Seeded random repeating rules, expanded by the feed reader and by libical's
// recurrence iterator: the same starts reach the same window.
#include "libical_oracle.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/testing/scoped_time_zone.hpp"

namespace tamsu::calendar {
namespace {

using namespace oracle_testing;

constexpr std::int64_t kDuration = 1800;

struct Case {
  std::string rule;
  std::int64_t dtstart = 0;
  // The rule as the feed gives it to the reader, when not `rule`.
  std::string feed_rule;
};

int weekday_of(std::int64_t t) { return static_cast<int>(((t / kDay + 4) % 7 + 7) % 7); }

constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// A start on `day` of a month of the years from `first_year` to
// `last_year`, at a whole hour: the year, the month and the hour drawn in
// that order.
std::int64_t seeded_start(std::mt19937& random, int first_year, int last_year, int day) {
  const int year = draw(random, first_year, last_year);
  const int month = draw(random, 1, 12);
  const int hour = draw(random, 0, 23);
  return *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                                fmt::format("{:02}", day), "00", "00", "00") +
         hour * 3600;
}

// The weekday of the start and `low` to `high` weekdays drawn beside it, as
// a BYDAY list.
std::string seeded_weekdays(std::mt19937& random, std::int64_t dtstart, int low, int high) {
  std::set<int> days{weekday_of(dtstart)};
  for (int i = draw(random, low, high); i > 0; --i) days.insert(draw(random, 0, 6));
  std::string list;
  for (int d : days) list += std::string(list.empty() ? "" : ",") + kDays[d];
  return list;
}

// The start's month and `low` to `high` months drawn beside it, as a
// BYMONTH list.
std::string seeded_months(std::mt19937& random, std::int64_t dtstart, int low, int high) {
  const std::time_t time = static_cast<std::time_t>(dtstart);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  std::set<int> months{tm.tm_mon + 1};
  for (int i = draw(random, low, high); i > 0; --i) months.insert(draw(random, 1, 12));
  std::string list;
  for (int m : months) list += (list.empty() ? "" : ",") + std::to_string(m);
  return list;
}

// The rule with each part's name and value in a case drawn letter by
// letter (an UNTIL's date kept as it is): names and enumerated values are
// read in any case.
std::string in_any_case(std::mt19937& random, const std::string& rule) {
  std::string out;
  std::size_t from = 0;
  while (from <= rule.size()) {
    std::size_t end = rule.find(';', from);
    if (end == std::string::npos) end = rule.size();
    const std::string part = rule.substr(from, end - from);
    const std::size_t letters = part.starts_with("UNTIL=") ? 5 : part.size();
    for (std::size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (i < letters && c >= 'A' && c <= 'Z' && draw(random, 0, 1) == 0)
        c = static_cast<char>(c + 32);
      out.push_back(c);
    }
    if (end < rule.size()) out.push_back(';');
    from = end + 1;
  }
  return out;
}

// A rule of the kinds the reader expands, with a DTSTART the rule itself
// names (a start outside its own rule is counted differently by readers).
Case random_case(std::mt19937& random) {
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  const int year = pick(2024, 2027);
  const int month = pick(1, 12);
  const int hour = pick(0, 23);
  Case c;
  std::string rule;
  switch (pick(0, 3)) {
    case 0: {
      c.dtstart = *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                                         fmt::format("{:02}", pick(1, 28)), "00", "00", "00");
      rule = "FREQ=DAILY";
      break;
    }
    case 1: {
      c.dtstart = *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                                         fmt::format("{:02}", pick(1, 28)), "00", "00", "00");
      rule = "FREQ=WEEKLY;WKST=SU;BYDAY=" + seeded_weekdays(random, c.dtstart, 0, 3);
      break;
    }
    case 2: {
      c.dtstart = *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                                         fmt::format("{:02}", pick(1, 31) > 28 ? 28 : pick(1, 28)),
                                         "00", "00", "00");
      rule = "FREQ=MONTHLY";
      break;
    }
    default: {
      const int ordinal = pick(0, 4) == 0 ? -1 : pick(1, 4);
      const int weekday = pick(0, 6);
      c.dtstart = *nth_weekday_of_month(year, IcsTransitionRule{month, ordinal, weekday, 0});
      rule = fmt::format("FREQ=MONTHLY;BYDAY={}{}", ordinal, kDays[weekday]);
      break;
    }
  }
  c.dtstart += hour * 3600;
  if (const int interval = pick(1, 3); interval > 1) rule += fmt::format(";INTERVAL={}", interval);
  switch (pick(0, 2)) {
    case 0:
      rule += fmt::format(";COUNT={}", pick(1, 40));
      break;
    case 1:
      rule += ";UNTIL=" + ics_stamp(c.dtstart + pick(1, 500) * kDay);
      break;
    default:
      break;
  }
  c.rule = rule;
  return c;
}

std::vector<std::int64_t> libical_starts(const Case& c, std::int64_t w0, std::int64_t w1) {
  std::vector<std::int64_t> out;
  icalrecurrencetype rule = icalrecurrencetype_from_string(c.rule.c_str());
  icaltimetype start = icaltime_from_timet_with_zone(static_cast<time_t>(c.dtstart), 0,
                                                     icaltimezone_get_utc_timezone());
  icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
  if (it == nullptr) return out;
  for (int i = 0; i < 100000; ++i) {
    icaltimetype next = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(next)) break;
    const std::int64_t t = static_cast<std::int64_t>(icaltime_as_timet(next));
    if (t > w1) break;
    if (t + kDuration >= w0) out.push_back(t);
  }
  icalrecur_iterator_free(it);
  return out;
}

// The reader's starts in sixty days from `from` are libical's; whether
// there were any.
bool expect_same_starts(const Case& c, std::int64_t from) {
  records::CalendarSubscription sub;
  sub.id = "s";
  const std::int64_t to = from + 60 * kDay;
  const std::string feed = fmt::format(
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:r\nDTSTART:{}\nDTEND:{}\nRRULE:{}\nEND:VEVENT\n"
      "END:VCALENDAR\n",
      ics_stamp(c.dtstart), ics_stamp(c.dtstart + kDuration),
      c.feed_rule.empty() ? c.rule : c.feed_rule);
  std::vector<std::int64_t> ours;
  for (const auto& event : parse_ics_feed(feed, sub, from, to, common::real_clock())) {
    ours.push_back(event.start_unix_seconds);
  }
  EXPECT_EQ(ours, libical_starts(c, from - kDay, to))
      << "DTSTART " << ics_stamp(c.dtstart) << " RRULE " << c.rule << " (" << c.feed_rule
      << ") from " << ics_stamp(from);
  return !ours.empty();
}

TEST(LibicalOracle, SeededRulesGiveTheSameStartsInTheWindow) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20260530);
  int compared = 0;
  for (int n = 0; n < 300; ++n) {
    const Case c = random_case(random);
    const std::int64_t from =
        c.dtstart + std::uniform_int_distribution<std::int64_t>(-30, 400)(random) * kDay;
    compared += expect_same_starts(c, from) ? 1 : 0;
  }
  // Most rules reach their window: the comparison is not of empty lists.
  EXPECT_GT(compared, 100);
}

// Weekday lists whose weeks the week start decides (weekly rules with an
// interval, under either start) and that limit daily rules.
TEST(LibicalOracle, WeekStartsAndDailyWeekdaysGiveTheSameStarts) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20261231);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  for (int n = 0; n < 200; ++n) {
    Case c;
    c.dtstart = seeded_start(random, 2025, 2027, pick(1, 28));
    const std::string list = seeded_weekdays(random, c.dtstart, 1, 3);
    if (pick(0, 2) == 0) {
      c.rule = "FREQ=DAILY;BYDAY=" + list;
    } else {
      c.rule = fmt::format("FREQ=WEEKLY;INTERVAL={};BYDAY={}", pick(2, 3), list);
      if (const int start = pick(0, 2); start > 0) c.rule += start == 1 ? ";WKST=SU" : ";WKST=MO";
    }
    if (pick(0, 1) == 0) c.rule += fmt::format(";COUNT={}", pick(1, 30));
    expect_same_starts(c, c.dtstart + pick(-10, 200) * kDay);
  }
}

// Days of the month, from its end too, alone or limited by a weekday, and
// narrowed by a position.
TEST(LibicalOracle, MonthDaysGiveTheSameStarts) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20261230);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  for (int n = 0; n < 200; ++n) {
    Case c;
    const int day = pick(1, 28);
    c.dtstart = seeded_start(random, 2025, 2027, day);
    std::set<int> days{day};
    for (int i = pick(0, 2); i > 0; --i) days.insert(pick(0, 1) == 0 ? pick(1, 31) : -pick(1, 31));
    std::string list;
    for (int d : days) list += (list.empty() ? "" : ",") + std::to_string(d);
    c.rule = "FREQ=MONTHLY;BYMONTHDAY=" + list;
    switch (pick(0, 3)) {
      case 0: {
        // The start's own weekday, so that the start keeps to its rule.
        c.rule += fmt::format(";BYDAY={}", kDays[weekday_of(c.dtstart)]);
        break;
      }
      case 1:
        c.rule += ";BYSETPOS=1";
        break;
      default:
        break;
    }
    if (const int interval = pick(1, 3); interval > 1)
      c.rule += fmt::format(";INTERVAL={}", interval);
    if (pick(0, 1) == 0) c.rule += fmt::format(";COUNT={}", pick(1, 30));
    expect_same_starts(c, c.dtstart + pick(-10, 400) * kDay);
  }
}

// Daily rules limited to days of the month (the start's among them), with
// weekdays, months and an interval beside them, in windows near the start
// and, counted, years after it. libical reads no day from a month's end
// in a daily rule: those are checked against starts worked out by hand.
TEST(LibicalOracle, DailyMonthDaysGiveTheSameStarts) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20270103);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  int compared = 0;
  for (int n = 0; n < 300; ++n) {
    Case c;
    const int day = pick(1, 28);
    const bool far = pick(0, 2) == 0;
    c.dtstart = far ? seeded_start(random, 1990, 2020, day) : seeded_start(random, 2025, 2027, day);
    std::set<int> days{day};
    for (int i = pick(0, 3); i > 0; --i) days.insert(pick(1, 31));
    std::string list;
    for (int d : days) list += (list.empty() ? "" : ",") + std::to_string(d);
    c.rule = "FREQ=DAILY;BYMONTHDAY=" + list;
    if (pick(0, 2) == 0) c.rule += ";BYDAY=" + seeded_weekdays(random, c.dtstart, 1, 4);
    if (pick(0, 2) == 0) c.rule += ";BYMONTH=" + seeded_months(random, c.dtstart, 1, 5);
    if (const int interval = pick(1, 3); interval > 1)
      c.rule += fmt::format(";INTERVAL={}", interval);
    std::int64_t from = c.dtstart + pick(-10, 400) * kDay;
    if (far) {
      from = c.dtstart + pick(3 * 365, 30 * 365) * kDay;
      const std::size_t before = libical_starts(c, c.dtstart, from - kDay - kDuration - 1).size();
      c.rule += fmt::format(";COUNT={}", static_cast<int>(before) + pick(-2, 6));
    } else if (pick(0, 1) == 0) {
      c.rule += fmt::format(";COUNT={}", pick(1, 30));
    }
    compared += expect_same_starts(c, from) ? 1 : 0;
  }
  EXPECT_GT(compared, 100);
}

// Series with COUNT begun 3 to 40 years before the window, the count set
// to end them just before, inside or past it, 120 of them drawn from the
// seed; `month_lists`: each limited to BYMONTH's months (the start's among
// them), the window some weeks before the start's month. Expects the
// reader's starts to be libical's; how many windows held any.
int compare_long_counted_series(std::uint32_t seed, bool month_lists) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(seed);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  int compared = 0;
  for (int n = 0; n < 120; ++n) {
    Case c;
    const int day = pick(1, 28);
    c.dtstart = seeded_start(random, 1986, 2022, day);
    const std::string list = seeded_weekdays(random, c.dtstart, 0, 2);
    switch (pick(0, 4)) {
      case 0:
        c.rule = "FREQ=DAILY";
        break;
      case 1:
        c.rule = "FREQ=DAILY;BYDAY=" + list;
        break;
      case 2:
        c.rule = "FREQ=WEEKLY;BYDAY=" + list + (pick(0, 1) == 0 ? ";WKST=SU" : "");
        break;
      case 3:
        c.rule = fmt::format("FREQ=MONTHLY;BYMONTHDAY={},{}", day, -pick(1, 31));
        break;
      default:
        c.rule = "FREQ=MONTHLY";
        break;
    }
    if (month_lists) c.rule += ";BYMONTH=" + seeded_months(random, c.dtstart, 0, 3);
    if (const int interval = pick(1, 3); interval > 1)
      c.rule += fmt::format(";INTERVAL={}", interval);
    const int years = month_lists ? pick(3, 40) : 0;
    const std::int64_t days = month_lists ? years * 365 + pick(-40, 0) : pick(3 * 365, 40 * 365);
    const std::int64_t from = c.dtstart + days * kDay;
    // The occurrences libical gives before the window, then the count.
    const std::size_t before = libical_starts(c, c.dtstart, from - kDay - kDuration - 1).size();
    c.rule += fmt::format(";COUNT={}", static_cast<int>(before) + pick(-3, 40));
    compared += expect_same_starts(c, from) ? 1 : 0;
  }
  return compared;
}

// What came before the window is counted as libical counts it.
TEST(LibicalOracle, LongCountedSeriesEndWhereLibicalEndsThem) {
  EXPECT_GT(compare_long_counted_series(20261231, false), 60);
}

// The kinds of rule the reader expands, limited to BYMONTH's months (the
// start's among them), monthly ones narrowed by a BYSETPOS list, each
// given to the reader in a case drawn letter by letter.
TEST(LibicalOracle, MonthListsPositionListsAndAnyCaseGiveTheSameStarts) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20270101);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  int compared = 0;
  for (int n = 0; n < 300; ++n) {
    Case c;
    const int day = pick(1, 28);
    c.dtstart = seeded_start(random, 2025, 2027, day);
    // `first`, then one or two positions from either end of a month's set.
    const auto positions = [&](int first) {
      std::string list = std::to_string(first);
      for (int i = pick(1, 2); i > 0; --i) {
        list += "," + std::to_string(pick(0, 1) == 0 ? pick(1, 5) : -pick(1, 5));
      }
      return list;
    };
    switch (pick(0, 4)) {
      case 0:
        c.rule = "FREQ=DAILY";
        if (pick(0, 1) == 0) c.rule += ";BYDAY=" + seeded_weekdays(random, c.dtstart, 1, 3);
        break;
      case 1:
        c.rule = "FREQ=WEEKLY;BYDAY=" + seeded_weekdays(random, c.dtstart, 0, 2) +
                 (pick(0, 1) == 0 ? ";WKST=SU" : "");
        break;
      case 2:
        c.rule = "FREQ=MONTHLY";
        break;
      case 3: {
        const int later = pick(1, 31);
        c.rule = fmt::format("FREQ=MONTHLY;BYMONTHDAY={},{},{}", day, later, -pick(1, 31));
        if (pick(0, 1) == 0) c.rule += ";BYSETPOS=" + positions(1);
        break;
      }
      default:
        // Every day of the month: the start's is the day-th.
        c.rule = "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=" + positions(day);
        break;
    }
    c.rule += ";BYMONTH=" + seeded_months(random, c.dtstart, 0, 4);
    if (const int interval = pick(1, 3); interval > 1)
      c.rule += fmt::format(";INTERVAL={}", interval);
    switch (pick(0, 2)) {
      case 0:
        c.rule += fmt::format(";COUNT={}", pick(1, 40));
        break;
      case 1:
        c.rule += ";UNTIL=" + ics_stamp(c.dtstart + pick(1, 700) * kDay);
        break;
      default:
        break;
    }
    c.feed_rule = in_any_case(random, c.rule);
    // Near the start's month, that year or the next, so that most windows
    // reach a month the rule keeps.
    const int years = pick(0, 1);
    const std::int64_t from = c.dtstart + (years * 365 + pick(-20, 40)) * kDay;
    compared += expect_same_starts(c, from) ? 1 : 0;
  }
  EXPECT_GT(compared, 100);
}

// The months BYMONTH passes over are not counted, as libical does not.
TEST(LibicalOracle, LongCountedMonthListsEndWhereLibicalEndsThem) {
  EXPECT_GT(compare_long_counted_series(20270102, true), 80);
}

// Series in a feed's zones, in UTC and day-long, with EXDATEs naming some
// of their occurrences in the series' own form (local time under its
// zone, a date), as the same instant in UTC, or an hour off (naming
// none), UTC ones by their date too, and RDATEs beside the rule's: the reader's starts in the
// window are libical's.
TEST(LibicalOracle, ExcludedAndAddedDatesInZonesAndWholeDaysGiveTheSameStarts) {
  tamsu::testing::ScopedTimeZone utc("UTC");
  std::mt19937 random(20270104);
  auto pick = [&](int low, int high) { return draw(random, low, high); };
  records::CalendarSubscription sub;
  sub.id = "s";
  int compared = 0;
  int excluded = 0;
  for (int n = 0; n < 200; ++n) {
    const int kind = pick(0, 3);  // 0, 1: a zone of the feed; 2: UTC; 3: day-long
    const char* zone = kind == 0 ? "New York" : "Down Under";
    const int year = pick(2025, 2027);
    const int month = pick(1, 12);
    const int day = pick(1, 28);
    // Clear of the hours the zones' clocks change in.
    const int hour = pick(4, 22);
    const std::string date = fmt::format("{:04}{:02}{:02}", year, month, day);
    const std::string local = fmt::format("{}T{:02}0000", date, hour);
    const std::string end_local = fmt::format("{}T{:02}0000", date, hour + 1);
    std::string start_line, end_line;
    const std::int64_t duration = kind == 3 ? kDay : 3600;
    if (kind < 2) {
      start_line = fmt::format("DTSTART;TZID={}:{}", zone, local);
      end_line = fmt::format("DTEND;TZID={}:{}", zone, end_local);
    } else if (kind == 2) {
      start_line = "DTSTART:" + local + "Z";
      end_line = "DTEND:" + end_local + "Z";
    } else {
      const std::int64_t first =
          *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                                 fmt::format("{:02}", day), "00", "00", "00");
      start_line = "DTSTART;VALUE=DATE:" + date;
      end_line = "DTEND;VALUE=DATE:" + ics_stamp(first + kDay).substr(0, 8);
    }
    static constexpr const char* kFreqs[] = {"DAILY", "WEEKLY", "MONTHLY"};
    std::string rule = fmt::format("FREQ={}", kFreqs[pick(0, 2)]);
    if (const int interval = pick(1, 3); interval > 1)
      rule += fmt::format(";INTERVAL={}", interval);
    if (pick(0, 1) == 0) rule += fmt::format(";COUNT={}", pick(3, 40));
    const auto feed_of = [&](const std::string& exdates) {
      return fmt::format(
          "BEGIN:VCALENDAR\n{}BEGIN:VEVENT\nUID:z\n{}\n{}\nRRULE:{}\n{}END:VEVENT\nEND:VCALENDAR\n",
          kZones, start_line, end_line, rule, exdates);
    };
    // The series' occurrences as wall clock (libical's floating iterator)
    // and as instants, paired in order.
    const std::string plain = feed_of("");
    // The start's wall clock read as UTC: within a day of the start.
    const std::int64_t near =
        *civil_to_unix_seconds(std::to_string(year), fmt::format("{:02}", month),
                               fmt::format("{:02}", day), fmt::format("{:02}", hour), "00", "00");
    const std::vector<std::int64_t> instants =
        libical_feed_starts(plain, duration, near - 2 * kDay, near + 400 * kDay);
    std::vector<std::string> walls;
    icalrecur_iterator* it = icalrecur_iterator_new(icalrecurrencetype_from_string(rule.c_str()),
                                                    icaltime_from_string(local.c_str()));
    for (std::size_t i = 0; it != nullptr && i < instants.size(); ++i) {
      const icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      walls.emplace_back(icaltime_as_ical_string(next));
    }
    if (it != nullptr) icalrecur_iterator_free(it);
    if (walls.size() != instants.size() || instants.empty()) continue;
    std::string exdates;
    for (int i = pick(1, 3); i > 0; --i) {
      const auto k = static_cast<std::size_t>(pick(0, static_cast<int>(instants.size()) - 1));
      const std::string wall = walls[k].substr(0, 15);
      // A date names a timed UTC occurrence by its day (libical's day is
      // UTC's, not a zone's).
      switch (kind == 3 ? 3 : pick(0, kind == 2 ? 3 : 2)) {
        case 0:
          exdates += kind < 2 ? fmt::format("EXDATE;TZID={}:{}\n", zone, wall)
                              : fmt::format("EXDATE:{}Z\n", wall);
          break;
        case 1:
          exdates += fmt::format("EXDATE:{}\n", ics_stamp(instants[k]));
          break;
        case 2:
          exdates += fmt::format("EXDATE:{}\n", ics_stamp(instants[k] + 3600));
          break;
        default:
          exdates += fmt::format("EXDATE;VALUE=DATE:{}\n", wall.substr(0, 8));
          break;
      }
    }
    // Dates added off the rule's own (libical reads an RDATE in UTC or as
    // a date, not under a TZID), some of them excluded too.
    const bool every_day = rule == "FREQ=DAILY" || rule.starts_with("FREQ=DAILY;COUNT");
    for (int i = kind == 3 && every_day ? 0 : pick(0, 2); i > 0; --i) {
      const auto k = static_cast<std::size_t>(pick(0, static_cast<int>(instants.size()) - 1));
      const std::string value = kind == 3
                                    ? "VALUE=DATE:" + ics_stamp(instants[k] + kDay).substr(0, 8)
                                    : ":" + ics_stamp(instants[k] + 5 * 3600);
      exdates += fmt::format("RDATE{}{}\n", kind == 3 ? ";" : "", value);
      if (pick(0, 3) == 0) exdates += fmt::format("EXDATE{}{}\n", kind == 3 ? ";" : "", value);
    }
    const std::string feed = feed_of(exdates);
    const std::int64_t from = near + pick(-10, 300) * kDay;
    const std::int64_t to = from + 60 * kDay;
    std::vector<std::int64_t> ours;
    for (const auto& event : parse_ics_feed(feed, sub, from, to, common::real_clock())) {
      ours.push_back(event.start_unix_seconds);
    }
    std::sort(ours.begin(), ours.end());
    const std::vector<std::int64_t> theirs = libical_feed_starts(feed, duration, from - kDay, to);
    EXPECT_EQ(ours, theirs) << feed << "from " << ics_stamp(from);
    compared += ours.empty() ? 0 : 1;
    excluded +=
        libical_feed_starts(plain, duration, from - kDay, to).size() > theirs.size() ? 1 : 0;
  }
  EXPECT_GT(compared, 80);
  // The EXDATEs take occurrences out of many windows.
  EXPECT_GT(excluded, 20);
}

}  // namespace
}  // namespace tamsu::calendar
