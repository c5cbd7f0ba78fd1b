// The feed reader over a large generated feed, beside libical reading the
// same bytes into the same records (figures in docs/benchmarks-calendar.md).
//
// A seeded generator writes 5,000 VEVENTs in UTC: a third repeating (weekly
// on several days, monthly on an ordinal weekday, daily with COUNT or
// UNTIL), some with EXDATEs, each with two attendees, and two VTIMEZONEs the
// reader parses. Before any timing both readers must give the same number
// of events for each window. BM_ListUpcoming lists a week of 2,000 cached
// events from the opened cache; BM_OpenCache opens the sealed cache afresh
// (one Argon2 derivation at the vault's real cost) and lists the same.
// BM_ParseLongSeries60Days reads a second feed of 5,000 long series with
// COUNT that began years before the window, beside libical's count.
#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/calendar/services.hpp"
#include "tamsu/calendar/testing/ics_stamp.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/http/testing/test_server.hpp"
#include "tamsu/testing/temp_dir.hpp"
#include "tamsu/vault/vault_ops.hpp"

namespace tamsu::calendar {
namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kDuration = 1800;
// 2026-01-01T00:00:00Z, where both windows begin.
constexpr std::int64_t kFrom = 1'767'225'600;

using ics_testing::ics_stamp;

constexpr const char* kZones =
    "BEGIN:VTIMEZONE\nTZID:US-Eastern\n"
    "BEGIN:STANDARD\nDTSTART:19671029T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=11\n"
    "TZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19870405T020000\nRRULE:FREQ=YEARLY;BYDAY=2SU;BYMONTH=3\n"
    "TZOFFSETFROM:-0500\nTZOFFSETTO:-0400\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
    "BEGIN:VTIMEZONE\nTZID:AUS-Eastern\n"
    "BEGIN:STANDARD\nDTSTART:19700405T030000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4\n"
    "TZOFFSETFROM:+1100\nTZOFFSETTO:+1000\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:19701004T020000\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10\n"
    "TZOFFSETFROM:+1000\nTZOFFSETTO:+1100\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

std::string generated_feed() {
  static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::mt19937 random(20261230);
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::string feed = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//EN\n";
  feed += kZones;
  for (int n = 0; n < 5000; ++n) {
    // Starts from half a year before the windows to a year and a half in.
    // Each draw named first: the operands of one + are evaluated in no set
    // order, and every compiler must make the same feed.
    const int days_in = pick(-180, 540);
    const int hour = pick(6, 19);
    std::int64_t start = kFrom + days_in * kDay + hour * 3600;
    std::string rule;
    if (n % 3 == 0) {
      switch (pick(0, 2)) {
        case 0: {
          const int weekday = static_cast<int>(((start / kDay + 4) % 7 + 7) % 7);
          std::set<int> days{weekday};
          for (int i = pick(0, 2); i > 0; --i) days.insert(pick(1, 5));
          std::string list;
          for (int d : days) list += std::string(list.empty() ? "" : ",") + kDays[d];
          rule = "FREQ=WEEKLY;WKST=SU;BYDAY=" + list;
          break;
        }
        case 1: {
          const int ordinal = pick(0, 4) == 0 ? -1 : pick(1, 4);
          const int weekday = pick(1, 5);
          const std::time_t t = static_cast<std::time_t>(start);
          std::tm tm{};
          ::gmtime_r(&t, &tm);
          start = *nth_weekday_of_month(tm.tm_year + 1900,
                                        IcsTransitionRule{tm.tm_mon + 1, ordinal, weekday, 0}) +
                  pick(6, 19) * 3600;
          rule = fmt::format("FREQ=MONTHLY;BYDAY={}{}", ordinal, kDays[weekday]);
          break;
        }
        default:
          rule = "FREQ=DAILY";
          rule += pick(0, 1) == 0 ? fmt::format(";COUNT={}", pick(2, 60))
                                  : ";UNTIL=" + ics_stamp(start + pick(2, 200) * kDay);
          break;
      }
    }
    feed += fmt::format(
        "BEGIN:VEVENT\nUID:ev-{}@bench.example\nDTSTART:{}\nDTEND:{}\nSUMMARY:Meeting {}\n"
        "LOCATION:Room {}\n"
        "ATTENDEE;CN=Ana Diaz;ROLE=REQ-PARTICIPANT:mailto:ana@example.org\n"
        "ATTENDEE;CN=\"Bo, Lee\":mailto:bo@example.org\n",
        n, ics_stamp(start), ics_stamp(start + kDuration), n, n % 40);
    if (!rule.empty()) {
      feed += "RRULE:" + rule + "\n";
      // An exception on the second occurrence of the daily ones.
      if (rule.starts_with("FREQ=DAILY") && pick(0, 1) == 0) {
        feed += "EXDATE:" + ics_stamp(start + kDay) + "\n";
      }
    }
    feed += "END:VEVENT\n";
  }
  feed += "END:VCALENDAR\n";
  return feed;
}

const std::string& feed() {
  static const std::string text = generated_feed();
  return text;
}

// 5,000 series in UTC with COUNT, each begun 3 to 15 years before the
// window and most still running in it: daily (every day, or every other
// day), daily on three weekdays, weekly on two, monthly on the second
// Tuesday and monthly on a day of the month (some on the 29th to 31st,
// which short months skip); every fourth with an EXDATE in the window.
std::string long_series_feed() {
  std::mt19937 random(20261231);
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::string feed = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//EN\n";
  for (int n = 0; n < 5000; ++n) {
    const int years = pick(3, 15);
    const int days_in = pick(0, 364);
    const int hour = pick(6, 19);
    std::int64_t start = kFrom - years * 365 * kDay + days_in * kDay + hour * 3600;
    std::string rule;
    switch (n % 5) {
      case 0:
        rule = pick(0, 1) == 0
                   ? fmt::format("FREQ=DAILY;COUNT={}", years * 365 + pick(0, 2000))
                   : fmt::format("FREQ=DAILY;INTERVAL=2;COUNT={}", years * 183 + pick(0, 1000));
        break;
      case 1:
        rule = fmt::format("FREQ=DAILY;BYDAY=MO,WE,FR;COUNT={}", years * 157 + pick(0, 800));
        break;
      case 2:
        rule = fmt::format("FREQ=WEEKLY;BYDAY=TU,TH;COUNT={}", years * 105 + pick(0, 500));
        break;
      case 3: {
        const std::time_t t = static_cast<std::time_t>(start);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        start =
            *nth_weekday_of_month(tm.tm_year + 1900, IcsTransitionRule{tm.tm_mon + 1, 2, 2, 0}) +
            pick(6, 19) * 3600;
        rule = fmt::format("FREQ=MONTHLY;BYDAY=2TU;COUNT={}", years * 12 + pick(0, 60));
        break;
      }
      default: {
        const std::time_t t = static_cast<std::time_t>(start);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        const int day = pick(0, 3) == 0 ? pick(29, 31) : pick(1, 28);
        start += (day - tm.tm_mday) * kDay;
        rule = fmt::format("FREQ=MONTHLY;COUNT={}", years * 12 + pick(0, 60));
        break;
      }
    }
    feed += fmt::format(
        "BEGIN:VEVENT\nUID:long-{}@bench.example\nDTSTART:{}\nDTEND:{}\nSUMMARY:Series {}\n"
        "LOCATION:Room {}\n"
        "ATTENDEE;CN=Ana Diaz;ROLE=REQ-PARTICIPANT:mailto:ana@example.org\n"
        "ATTENDEE;CN=\"Bo, Lee\":mailto:bo@example.org\nRRULE:{}\n",
        n, ics_stamp(start), ics_stamp(start + kDuration), n, n % 40, rule);
    if (n % 4 == 0) {
      // An occurrence in the window's first weeks, for the daily ones.
      const std::int64_t day = (kFrom - start) / kDay + pick(1, 20);
      feed += "EXDATE:" + ics_stamp(start + day * kDay) + "\n";
    }
    feed += "END:VEVENT\n";
  }
  feed += "END:VCALENDAR\n";
  return feed;
}

std::int64_t utc_seconds(icaltimetype t) {
  return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone()));
}

// libical's reading of the feed into the same records: single events as
// they are, repeating ones as their occurrences reaching the window.
std::vector<records::CalendarEvent> libical_events(const std::string& text, std::int64_t from,
                                                   std::int64_t to) {
  std::vector<records::CalendarEvent> out;
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (root == nullptr) return out;
  const std::int64_t w0 = from - kDay;
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
       c != nullptr; c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    records::CalendarEvent event;
    event.uid = icalcomponent_get_uid(c);
    event.title = icalcomponent_get_summary(c);
    if (const char* location = icalcomponent_get_location(c)) event.location = location;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ATTENDEE_PROPERTY);
         p != nullptr; p = icalcomponent_get_next_property(c, ICAL_ATTENDEE_PROPERTY)) {
      records::CalendarAttendee attendee;
      if (icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER)) {
        attendee.display_name = icalparameter_get_cn(cn);
      }
      std::string address = icalproperty_get_attendee(p);
      if (address.starts_with("mailto:")) address.erase(0, 7);
      attendee.email = std::move(address);
      event.attendees.push_back(std::move(attendee));
    }
    const icaltimetype dtstart = icalcomponent_get_dtstart(c);
    event.start_unix_seconds = utc_seconds(dtstart);
    event.end_unix_seconds = utc_seconds(icalcomponent_get_dtend(c));
    icalproperty* rrule = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY);
    if (rrule == nullptr) {
      out.push_back(std::move(event));
      continue;
    }
    std::vector<std::int64_t> exdates;
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_EXDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_EXDATE_PROPERTY)) {
      exdates.push_back(utc_seconds(icalproperty_get_exdate(p)));
    }
    icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(rrule), dtstart);
    if (it == nullptr) continue;
    const std::int64_t duration = event.end_unix_seconds - event.start_unix_seconds;
    for (icaltimetype next = icalrecur_iterator_next(it); !icaltime_is_null_time(next);
         next = icalrecur_iterator_next(it)) {
      const std::int64_t t = utc_seconds(next);
      if (t > to) break;
      if (t + duration < w0) continue;
      if (std::find(exdates.begin(), exdates.end(), t) != exdates.end()) continue;
      records::CalendarEvent copy = event;
      copy.start_unix_seconds = t;
      copy.end_unix_seconds = t + duration;
      out.push_back(std::move(copy));
    }
    icalrecur_iterator_free(it);
  }
  icalcomponent_free(root);
  return out;
}

records::CalendarSubscription subscription() {
  records::CalendarSubscription sub;
  sub.id = "bench";
  sub.name = "Bench";
  return sub;
}

void reader(benchmark::State& state, std::int64_t days) {
  const auto sub = subscription();
  const std::int64_t to = kFrom + days * kDay;
  const std::size_t ours = parse_ics_feed(feed(), sub, kFrom, to, common::real_clock()).size();
  const std::size_t theirs = libical_events(feed(), kFrom, to).size();
  if (ours != theirs) {
    state.SkipWithError(fmt::format("{} events, libical {}", ours, theirs).c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_ics_feed(feed(), sub, kFrom, to, common::real_clock()));
  }
  state.counters["events"] = static_cast<double>(ours);
}

void BM_ParseFeed60Days(benchmark::State& state) { reader(state, 60); }
void BM_ParseFeed5Years(benchmark::State& state) { reader(state, 5 * 365); }
BENCHMARK(BM_ParseFeed60Days)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFeed5Years)->Unit(benchmark::kMillisecond);

void BM_LibicalFeed5Years(benchmark::State& state) {
  const std::int64_t to = kFrom + 5 * 365 * kDay;
  std::size_t count = 0;
  for (auto _ : state) {
    auto events = libical_events(feed(), kFrom, to);
    count = events.size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(count);
}
BENCHMARK(BM_LibicalFeed5Years)->Unit(benchmark::kMillisecond);

// The 60-day refresh window over the long series: `events` the reader's
// count, `libical` libical's over the same bytes.
void BM_ParseLongSeries60Days(benchmark::State& state) {
  static const std::string text = long_series_feed();
  const auto sub = subscription();
  const std::int64_t to = kFrom + 60 * kDay;
  std::size_t ours = 0;
  for (auto _ : state) {
    auto events = parse_ics_feed(text, sub, kFrom, to, common::real_clock());
    ours = events.size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(ours);
  state.counters["libical"] = static_cast<double>(libical_events(text, kFrom, to).size());
  state.counters["feed_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseLongSeries60Days)->Unit(benchmark::kMillisecond);

// A feed of 300 series named `name`-i, the i-th on rule i mod 3 from the
// DTSTART `start(i)` gives.
template <class Start>
std::string three_rule_feed(const char* const (&rules)[3], std::string_view name, Start start) {
  std::string out = "BEGIN:VCALENDAR\n";
  for (int i = 0; i < 300; ++i) {
    out += fmt::format("BEGIN:VEVENT\nUID:{}-{}\nDTSTART:{}\nRRULE:{}\nEND:VEVENT\n", name, i,
                       start(i), rules[i % 3]);
  }
  return out + "END:VCALENDAR\n";
}

// The 60-day refresh window over the feed; `events` the reader's count.
void parse_60_days(benchmark::State& state, const std::string& text) {
  const auto sub = subscription();
  std::size_t ours = 0;
  for (auto _ : state) {
    auto events = parse_ics_feed(text, sub, kFrom, kFrom + 60 * kDay, common::real_clock());
    ours = events.size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(ours);
}

// 300 series whose intervals step past any date a feed can name after
// their first occurrence (every billionth day or month, the month's days
// on all seven weekdays or its start's day), each begun in the window so
// that only its first occurrence is read: the cost of the steps that follow.
void BM_ParseRulesPastAnyDate(benchmark::State& state) {
  static constexpr const char* kRules[] = {
      "FREQ=MONTHLY;INTERVAL=1000000000;BYDAY=MO,TU,WE,TH,FR,SA,SU",
      "FREQ=DAILY;INTERVAL=1000000000", "FREQ=MONTHLY;INTERVAL=1000000000"};
  static const std::string text =
      three_rule_feed(kRules, "far", [](int i) { return ics_stamp(kFrom + (i % 28) * kDay); });
  parse_60_days(state, text);
}
BENCHMARK(BM_ParseRulesPastAnyDate)->Unit(benchmark::kMillisecond);

// 300 counted monthly series begun in year -999 on weekday lists or days
// of the month, so that the occurrences before the window are counted over
// thousands of months: the cost of that count.
void BM_ParseCountedMillennia(benchmark::State& state) {
  static constexpr const char* kRules[] = {
      "FREQ=MONTHLY;COUNT=999999999;BYDAY=MO,TU,WE,TH,FR,SA,SU",
      "FREQ=MONTHLY;COUNT=999999999;BYMONTHDAY=1,8,15,22,-1",
      "FREQ=MONTHLY;COUNT=999999999;INTERVAL=7;BYDAY=1MO,-1FR;BYSETPOS=1"};
  static const std::string text =
      three_rule_feed(kRules, "old", [](int) { return std::string("-9990102T090000Z"); });
  parse_60_days(state, text);
}
BENCHMARK(BM_ParseCountedMillennia)->Unit(benchmark::kMillisecond);

// 300 counted daily and weekly series begun in year -999 and limited to
// BYMONTH's months: the occurrences before the window counted month by
// month or step by step, whichever is fewer, over a calendar round.
void BM_ParseCountedMonthLists(benchmark::State& state) {
  static constexpr const char* kRules[] = {
      "FREQ=DAILY;COUNT=999999999;BYMONTH=1,3,5,7,9,11",
      "FREQ=DAILY;COUNT=999999999;INTERVAL=11;BYDAY=MO,WE,FR;BYMONTH=2,6,10",
      "FREQ=WEEKLY;COUNT=999999999;INTERVAL=13;BYDAY=TU,TH;BYMONTH=4,8,12"};
  static const std::string text =
      three_rule_feed(kRules, "months", [](int) { return std::string("-9990102T090000Z"); });
  parse_60_days(state, text);
}
BENCHMARK(BM_ParseCountedMonthLists)->Unit(benchmark::kMillisecond);

// A real vault (its own Argon2 cost) whose cache holds 2,000 events of the
// coming week, fetched from a feed on 127.0.0.1.
struct OpenedCache {
  tamsu::testing::TempDir profile{"tamsu-calendar-bench"};
  http::testing::TestServer server{{.tls = false}};
  vault::VaultState vault;
  CalendarServices services{{}};
  std::size_t listed = 0;
  OpenedCache() {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\n";
    for (int n = 0; n < 2000; ++n) {
      const std::int64_t start = now + 600 + (n % 600) * 900;
      text += fmt::format(
          "BEGIN:VEVENT\nUID:up-{}\nDTSTART:{}\nDTEND:{}\nSUMMARY:Meeting {}\n"
          "ATTENDEE;CN=Ana Diaz:mailto:ana@example.org\nEND:VEVENT\n",
          n, ics_stamp(start), ics_stamp(start + kDuration), n);
    }
    text += "END:VCALENDAR\n";
    server.serve("/week.ics", {.body = std::move(text)});
    auto lifecycle = vault.lock_lifecycle();
    if (!vault::create_vault(lifecycle, profile.path(), vault, "Bench-4-lantern-Quiet-heron-77"))
      std::abort();
    lifecycle.unlock();
    if (!add_calendar_subscription(profile.path(), vault, {"Week", server.url("/week.ics")}))
      std::abort();
    if (!fetch_calendar_feed(profile.path(), vault, services)) std::abort();
  }
};

OpenedCache& opened_cache() {
  static OpenedCache c;
  return c;
}

void BM_ListUpcoming(benchmark::State& state) {
  OpenedCache& c = opened_cache();
  for (auto _ : state) {
    auto events = list_upcoming_events(c.profile.path(), c.vault, c.services, {});
    if (events.size() != 2000) state.SkipWithError("not every event listed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ListUpcoming)->Unit(benchmark::kMicrosecond);

void BM_OpenCache(benchmark::State& state) {
  OpenedCache& c = opened_cache();
  const auto path = c.profile.path() / kCalendarCacheFile;
  std::int64_t second = 1'700'000'000;
  for (auto _ : state) {
    // A new modification time: the opened copy no longer stands for the file.
    state.PauseTiming();
    const struct timespec times[2] = {{second, 0}, {second, 0}};
    ++second;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
    state.ResumeTiming();
    auto events = list_upcoming_events(c.profile.path(), c.vault, c.services, {});
    if (events.size() != 2000) state.SkipWithError("not every event listed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_OpenCache)->Unit(benchmark::kMillisecond);

// A whole refresh of the week's feed from 127.0.0.1: the fetch, the
// reading, the sealing (one Argon2 derivation) and the synced write of the
// cache.
void BM_RefreshWeek(benchmark::State& state) {
  OpenedCache& c = opened_cache();
  for (auto _ : state) {
    auto summary = fetch_calendar_feed(c.profile.path(), c.vault, c.services);
    if (!summary || summary->events_loaded != 2000) state.SkipWithError("the refresh failed");
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_RefreshWeek)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamsu::calendar
