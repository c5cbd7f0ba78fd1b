// The feed reader's dates and zones: proleptic Gregorian arithmetic, the
// zones a feed defines, IANA names and the desktop's local time.
#include <date/tz.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ics_reading.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::int64_t> civil_seconds(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12) return std::nullopt;
  return days_from_civil(y, m, d) * kDay;
}

}  // namespace

namespace detail {

// C++ division rounds toward zero, which would put times before 1970 in the wrong day. One second
// before the epoch is -1 / 86400 = 0 by that rule, but day -1 here.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Counts years from March so that the leap day comes last, in eras of 400 years or 146097 days.
// For 1970-01-01 the year becomes 1969, era 4, year 369 of the era, day 306, which sums to 719468,
// and the final subtraction makes it day 0. A day past the month's end carries into the next
// month.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468: era 4, day 135080 of the era, year 369,
// day 306 of the March-based year. That is mp 10, so January, and the year goes up by one to 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Day 0, 1 January 1970, was a Thursday, which is 4 when Sunday is 0. The second remainder keeps
// days before 1970 in 0 to 6: day -5 gives 6, a Saturday.
std::int64_t weekday_of_day(std::int64_t day_number) { return ((day_number + 4) % 7 + 7) % 7; }

std::int64_t month_length(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup, which would otherwise read out of bounds for such a month.
  if (month < 1 || month > 12) return 30;
  if (month == 2 && is_leap(year)) return 29;
  return kLengths[month - 1];
}

// The days a day-long event lasts: its length in seconds rounded to whole
// days, when it is within the few hours a change of clocks adds to or takes
// from them; none for any other length.
std::optional<std::int64_t> whole_days(std::int64_t seconds) {
  constexpr std::int64_t kClockChangeSlack = 3 * 3600;
  // Adding half a day rounds to the nearest day. 23 hours gives 1 day with 3600 seconds missing,
  // which is within the slack; 20 hours also rounds to 1 day but misses it by 4 hours and gives
  // none.
  const std::int64_t days = floor_div(seconds + kDay / 2, kDay);
  if (days < 1) return std::nullopt;
  const std::int64_t off = seconds - days * kDay;
  if (off > kClockChangeSlack || off < -kClockChangeSlack) return std::nullopt;
  return days;
}

}  // namespace detail

namespace {

// The UTC instant of a local wall-clock time through an offset function:
// an ambiguous time gives the earlier instant, a time in a gap the change.
template <class OffsetAt>
std::int64_t wall_to_utc(std::int64_t local, OffsetAt offset_at) {
  // Looks a day to either side so that both offsets around a nearby change are tried. The local
  // time is used here as if it were an instant, which is close enough for probing.
  const std::int64_t before = offset_at(local - kDay);
  const std::int64_t after = offset_at(local + kDay);
  std::optional<std::int64_t> best;
  for (std::int64_t offset : {before, after, offset_at(local)}) {
    const std::int64_t t = local - offset;
    // A candidate counts only if its own offset leads back to the same local time. When clocks go
    // back from -0400 to -0500, 01:30 fits both 05:30 and 06:30 UTC, and the smaller is kept.
    if (t + offset_at(t) == local && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // In a gap: the first instant carrying the later offset.
  std::int64_t low = std::min(local - before, local - after);
  std::int64_t high = std::max(local - before, local - after);
  const std::int64_t low_offset = offset_at(low);
  // low always carries the first offset, and high moves down to instants that do not, so when they
  // are one second apart high is the change itself. For 02:30 in New York on 8 March 2026 the
  // search runs between 06:30 and 07:30 UTC and ends at 07:00.
  while (high - low > 1) {
    const std::int64_t mid = low + (high - low) / 2;
    if (offset_at(mid) == low_offset) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return high;
}

std::int64_t local_wall_to_utc(std::int64_t local, const common::Clock& clock) {
  return wall_to_utc(local, [&](std::int64_t t) {
    // The clock's time points count nanoseconds, which reach only to the
    // 23rd century: a feed's far-off date takes the offset at the edge.
    constexpr std::int64_t kEdge = 8'000'000'000;
    // Limits just the instant whose offset is looked up. The local time it is subtracted from is
    // untouched, so a far-off date still keeps its own place.
    t = std::clamp(t, -kEdge, kEdge);
    return static_cast<std::int64_t>(
        clock.utc_offset(std::chrono::system_clock::time_point(std::chrono::seconds(t))).count());
  });
}

const date::time_zone* find_iana_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    // An unknown name, or no zone database: the caller falls back to local time.
    return nullptr;
  }
}

std::optional<std::int64_t> iana_wall_to_utc(std::string_view name, std::int64_t local) {
  const date::time_zone* zone = find_iana_zone(name);
  if (zone == nullptr) return std::nullopt;
  try {
    const auto local_time = date::local_seconds(std::chrono::seconds(local));
    // choose::earliest follows the same rules as wall_to_utc: the first of two ambiguous instants,
    // or the change itself for a time in a gap.
    return zone->to_sys(local_time, date::choose::earliest).time_since_epoch().count();
  } catch (...) {
    return std::nullopt;
  }
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The offset a feed's zone gives an instant: its changes are wall-clock
// times, daylight starting at a standard-time reading and ending at a
// daylight-time one.
std::int64_t zone_offset_of_instant(const IcsTimeZone& zone, std::int64_t t) {
  // The yearly rules work as a pair and need the daylight offset too. If any of the three is
  // missing, the listed changes decide.
  if (!zone.daylight_offset || !zone.daylight_rule || !zone.standard_rule) {
    // Changes listed one by one: the offset the last change before the
    // instant set, or the one before the first change.
    if (zone.transitions.empty()) return zone.standard_offset;
    auto after = std::upper_bound(
        zone.transitions.begin(), zone.transitions.end(), t,
        [](std::int64_t at, const IcsTransition& change) { return at < change.at; });
    if (after == zone.transitions.begin()) return after->offset_before;
    // upper_bound finds the first change later than t, so a change exactly at t is already in
    // force. This relies on the changes being sorted, which read_zones does when it closes the
    // zone.
    return std::prev(after)->offset_after;
  }
  // The year is the one on the zone's own calendar, not the UTC one: at +1000, 20:00 UTC on 31
  // December already belongs to the next year.
  const std::int64_t year = civil_from_days(floor_div(t + zone.standard_offset, kDay)).year;
  auto s = nth_weekday_of_month(year, *zone.daylight_rule);
  auto e = nth_weekday_of_month(year, *zone.standard_rule);
  if (!s || !e) return zone.standard_offset;
  // Turns both wall-clock changes into instants, each with the offset in force just before it.
  // With -0500 and -0400, 02:00 on 8 March is 07:00 UTC and 02:00 on 1 November is 06:00 UTC.
  const std::int64_t begins = *s - zone.standard_offset;
  const std::int64_t ends = *e - *zone.daylight_offset;
  // When the start comes after the end within the year, as in the southern hemisphere, daylight
  // time is the two outer parts of the year instead of the middle.
  const bool daylight = *s < *e ? (begins <= t && t < ends) : (t < ends || t >= begins);
  return daylight ? *zone.daylight_offset : zone.standard_offset;
}

}  // namespace

namespace detail {

namespace {

// A UTC offset as a zone block writes it: a sign, hours and minutes.
std::optional<std::int64_t> read_utc_offset(std::string_view v) {
  v = trim(v);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.size() < 4) return std::nullopt;
  auto hours = read_time_part(v.substr(0, 2));
  auto minutes = read_time_part(v.substr(2, 2));
  if (!hours || !minutes) return std::nullopt;
  // The sign is applied to the sum, so it covers the minutes too: "-0330" is -(3 * 3600 + 30 * 60)
  // = -12600. Anything after the first four digits is ignored.
  const std::int64_t seconds = *hours * 3600 + *minutes * 60;
  return negative ? -seconds : seconds;
}

// A zone block's date-time as the wall clock reads it, counted as UTC.
std::optional<std::int64_t> read_block_time(std::string_view v) {
  v = trim(v);
  // The pieces sit at fixed places, so 15 characters are required; whatever follows them is
  // ignored. The caller still has to subtract an offset to get an instant.
  if (v.size() < 15 || v[8] != 'T') return std::nullopt;
  return civil_to_unix_seconds(v.substr(0, 4), v.substr(4, 2), v.substr(6, 2), v.substr(9, 2),
                               v.substr(11, 2), v.substr(13, 2));
}

}  // namespace

// Walks the lines with two nested states, the open zone and the open block inside it. Properties
// are collected as they come and used only at the END line, because their order within a block is
// free. Lines must already be unfolded, and lines outside a VTIMEZONE are skipped.
IcsZones read_zones(const std::vector<std::string_view>& lines) {
  IcsZones zones;
  bool in_zone = false;
  std::optional<std::string> tzid;
  enum class Block { None, Standard, Daylight } block = Block::None;
  std::int64_t month = 0;
  bool has_month = false;
  std::optional<std::int64_t> offset;
  std::optional<ByDay> byday;
  std::uint32_t month_days = 0;
  std::uint32_t days_from_end = 0;
  std::int64_t time_of_day = 0;
  // A zone without yearly rules changes its offset at its blocks' own
  // dates: their DTSTARTs and RDATEs, wall-clock times under the offset
  // each changes from. Beside rules such dates are the zone's history,
  // which the rules in force outweigh.
  bool zone_has_rule = false;
  bool has_offset_from = false;
  std::int64_t offset_from = 0;
  std::vector<std::int64_t> onsets;
  IcsTimeZone zone;
  // standard_offset is a plain number, so this flag tells a real offset of zero from one that was
  // absent or unreadable.
  bool has_standard_offset = false;
  for (std::string_view raw : lines) {
    auto line = split_content_line(raw);
    if (!line) continue;
    if (is_marker(*line, "BEGIN", "VTIMEZONE")) {
      in_zone = true;
      tzid.reset();
      // Starts from an empty zone, so neither rules nor listed changes leak in from the zone
      // before.
      zone = IcsTimeZone{};
      has_standard_offset = false;
      zone_has_rule = false;
      block = Block::None;
      continue;
    }
    if (!in_zone) continue;
    if (is_marker(*line, "BEGIN", "STANDARD") || is_marker(*line, "BEGIN", "DAYLIGHT")) {
      block = is_marker(*line, "BEGIN", "STANDARD") ? Block::Standard : Block::Daylight;
      // Forgets what the previous block collected. month and offset_from may keep old values, as
      // they are used only when has_month or has_offset_from is set.
      has_month = false;
      byday.reset();
      month_days = 0;
      days_from_end = 0;
      offset.reset();
      time_of_day = 0;
      has_offset_from = false;
      onsets.clear();
      continue;
    }
    if ((is_marker(*line, "END", "STANDARD") || is_marker(*line, "END", "DAYLIGHT")) &&
        block != Block::None) {
      std::optional<IcsTransitionRule> rule;
      if (has_month && byday) {
        rule = IcsTransitionRule{.month = month,
                                 .ordinal = byday->ordinal,
                                 .weekday = byday->weekday,
                                 .time_of_day_seconds = time_of_day,
                                 .month_days = month_days,
                                 .days_from_end = days_from_end};
      }
      // Done at the END line because TZOFFSETTO may follow DTSTART. A change at 02:00 from +0100
      // is stored as 01:00 UTC. Without TZOFFSETFROM, the block's new offset stands in for the old
      // one.
      if (offset) {
        const std::int64_t before = has_offset_from ? offset_from : *offset;
        for (std::int64_t local : onsets)
          zone.transitions.push_back({local - before, before, *offset});
      }
      // When a zone has several blocks of one kind, the last one sets the offset and rule, while
      // the listed changes of all of them add up.
      if (block == Block::Standard) {
        has_standard_offset = offset.has_value();
        zone.standard_offset = offset.value_or(0);
        zone.standard_rule = rule;
      } else {
        zone.daylight_offset = offset;
        zone.daylight_rule = rule;
      }
      block = Block::None;
      continue;
    }
    if (is_marker(*line, "END", "VTIMEZONE")) {
      if (zone_has_rule) zone.transitions.clear();
      // The offset lookup searches this list by halves and needs it in order; blocks each list
      // their own dates, so it rarely comes sorted. Changes at the same instant keep the feed's
      // order.
      std::stable_sort(zone.transitions.begin(), zone.transitions.end(),
                       [](const IcsTransition& a, const IcsTransition& b) { return a.at < b.at; });
      // A zone needs a name and a readable standard offset to be stored; otherwise its events are
      // resolved by other means. A later zone of the same name replaces the earlier.
      if (tzid && has_standard_offset) zones[*tzid] = zone;
      in_zone = false;
      continue;
    }
    if (block == Block::None) {
      if (iequals(line->name, "TZID")) tzid = std::string(line->value);
      continue;
    }
    if (iequals(line->name, "DTSTART")) {
      const std::string_view v = line->value;
      // The time of day serves the yearly rule, which has no time of its own: 19671029T020000
      // gives 7200 seconds. The date is kept apart as a listed change.
      if (v.size() >= 15 && v[8] == 'T') {
        time_of_day = read_time_part(v.substr(9, 2)).value_or(0) * 3600 +
                      read_time_part(v.substr(11, 2)).value_or(0) * 60 +
                      read_time_part(v.substr(13, 2)).value_or(0);
      }
      if (auto at = read_block_time(v)) onsets.push_back(*at);
    } else if (iequals(line->name, "RDATE")) {
      for (std::string_view piece : split(line->value, ',')) {
        // An RDATE may be a period, written start/end or start/duration, and only the start
        // counts. Without a slash, find gives npos and the whole piece is taken.
        if (auto at = read_block_time(piece.substr(0, piece.find('/')))) onsets.push_back(*at);
      }
    } else if (iequals(line->name, "TZOFFSETTO")) {
      offset = read_utc_offset(line->value);
    } else if (iequals(line->name, "TZOFFSETFROM")) {
      const auto from = read_utc_offset(line->value);
      has_offset_from = from.has_value();
      offset_from = from.value_or(0);
    } else if (iequals(line->name, "RRULE")) {
      zone_has_rule = true;
      for (std::string_view part : split(line->value, ';')) {
        if (istarts_with(part, "BYMONTH=")) {
          auto read = read_signed(part.substr(8));
          has_month = read.has_value();
          month = read.value_or(0);
        }
        if (istarts_with(part, "BYDAY=")) {
          if (auto token = parse_byday_token(split(part.substr(6), ',').front())) byday = token;
        }
        if (istarts_with(part, "BYMONTHDAY=")) {
          // A later BYMONTHDAY part replaces an earlier one instead of adding to it.
          month_days = 0;
          days_from_end = 0;
          for (std::string_view item : split(part.substr(11), ',')) {
            const auto day = read_signed(trim(item));
            // Day d sets bit d, and a day counted from the end, such as -7, sets bit 7 of the
            // other mask. The range check keeps the shift within 32 bits.
            if (day && *day >= 1 && *day <= 31) month_days |= std::uint32_t{1} << *day;
            if (day && *day <= -1 && *day >= -31) days_from_end |= std::uint32_t{1} << -*day;
          }
        }
      }
    }
  }
  return zones;
}

// The end of a day-long event that starts on the local date y-m-d: the
// local midnight `days` later, however long a change of clocks makes those
// days.
std::optional<std::int64_t> local_midnight_after(std::int64_t y, std::int64_t m, std::int64_t d,
                                                 std::int64_t days, const IcsTimeContext& time) {
  // Adds days on the calendar, not 86400 seconds each. One day from 29 March 2026 in Berlin ends
  // at midnight on the 30th, 23 hours later; adding seconds would end at 01:00. The eight-digit
  // text sends the result through the date-only branch of parse_ics_datetime.
  const Civil c = civil_from_days(days_from_civil(y, m, d) + days);
  return parse_ics_datetime(fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day), "", time);
}

}  // namespace detail

std::optional<std::int64_t> civil_to_unix_seconds(std::string_view year, std::string_view month,
                                                  std::string_view day, std::string_view hour,
                                                  std::string_view minute,
                                                  std::string_view second) {
  auto y = read_signed(year);
  auto m = read_signed(month);
  auto d = read_signed(day);
  auto h = read_time_part(hour);
  auto mi = read_time_part(minute);
  auto s = read_time_part(second);
  if (!y || !m || !d || !h || !mi || !s) return std::nullopt;
  // The day is not held against the month's length, so 30 February 2026 comes out as 2 March.
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Far beyond any calendar, and kept clear of overflow below.
  if (*y < -1'000'000 || *y > 1'000'000) return std::nullopt;
  return days_from_civil(*y, *m, *d) * kDay + *h * 3600 + *mi * 60 + *s;
}

std::optional<std::int64_t> day_number_of_date(std::int64_t year, std::int64_t month,
                                               std::int64_t day) {
  // Goes through text to share the range checks of civil_to_unix_seconds, so month 13 or day 32
  // gives no day number.
  auto seconds = civil_to_unix_seconds(fmt::format("{}", year), fmt::format("{:02}", month),
                                       fmt::format("{:02}", day), "00", "00", "00");
  if (!seconds) return std::nullopt;
  return floor_div(*seconds, kDay);
}

std::optional<std::int64_t> read_decimal_field(std::string_view text, std::size_t start,
                                               std::size_t end) {
  if (end <= start || end > text.size()) return std::nullopt;
  auto continuation = [&](std::size_t at) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so a range that starts or ends on one
    // would split it. An end equal to the text's size is allowed.
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  if (continuation(start) || continuation(end)) return std::nullopt;
  return read_signed(text.substr(start, end - start));
}

std::optional<std::int64_t> nth_weekday_of_month(std::int64_t year, const IcsTransitionRule& rule) {
  if (rule.month < 1 || rule.month > 12) return std::nullopt;
  // No month holds a sixth such weekday.
  if (rule.ordinal > 5 || rule.ordinal < -5) return std::nullopt;
  const std::int64_t weekday = ((rule.weekday % 7) + 7) % 7;
  auto base = civil_seconds(year, rule.month, 1);
  if (!base) return std::nullopt;
  // Listed days of the month take precedence over the ordinal.
  if (rule.month_days != 0 || rule.days_from_end != 0) {
    const std::int64_t length = month_length(year, rule.month);
    for (std::int64_t d = 1; d <= length; ++d) {
      const bool listed =
          ((rule.month_days >> d) & 1) != 0 || ((rule.days_from_end >> (length + 1 - d)) & 1) != 0;
      if (listed && weekday_of_day(days_from_civil(year, rule.month, d)) == weekday)
        return *base + (d - 1) * kDay + rule.time_of_day_seconds;
    }
    return std::nullopt;
  }
  std::int64_t day = 0;
  if (rule.ordinal >= 1) {
    const std::int64_t first = weekday_of_day(days_from_civil(year, rule.month, 1));
    // Steps from the 1st to the first such weekday, then on by whole weeks. March 2026 begins on a
    // Sunday, so the second Sunday is 1 + 0 + 7 = 8.
    day = 1 + ((weekday - first) % 7 + 7) % 7 + 7 * (rule.ordinal - 1);
  } else {
    const std::int64_t from_last = rule.ordinal == 0 ? 1 : -rule.ordinal;
    const std::int64_t length = month_length(year, rule.month);
    const std::int64_t last = weekday_of_day(days_from_civil(year, rule.month, length));
    // The same from the month's end. 31 October 2026 is a Saturday, 6, so the last Sunday is 31 -
    // 6 = 25, and ordinal -2 takes off another week for the 18th.
    day = length - ((last - weekday) % 7 + 7) % 7 - 7 * (from_last - 1);
  }
  // The result is the wall-clock time of the change counted as if it were UTC; a caller that needs
  // the instant subtracts the offset in force before it.
  return *base + (day - 1) * kDay + rule.time_of_day_seconds;
}

// Takes a wall-clock time and its year, and compares them directly with the wall-clock changes of
// the yearly rules, where zone_offset_of_instant first turns those into instants.
std::int64_t zone_offset_at(const IcsTimeZone& zone, std::int64_t year, std::int64_t local) {
  if (!zone.daylight_offset || !zone.daylight_rule || !zone.standard_rule) {
    return zone.standard_offset;
  }
  auto s = nth_weekday_of_month(year, *zone.daylight_rule);
  auto e = nth_weekday_of_month(year, *zone.standard_rule);
  if (!s || !e) return zone.standard_offset;
  const bool daylight = *s < *e ? (*s <= local && local < *e) : (local < *e || local >= *s);
  return daylight ? *zone.daylight_offset : zone.standard_offset;
}

std::optional<std::int64_t> parse_ics_datetime(std::string_view value, std::string_view params,
                                               const IcsTimeContext& time) {
  value = trim(value);
  if (!all_ascii(value.substr(0, std::min<std::size_t>(15, value.size())))) return std::nullopt;
  // A bare date is midnight on the machine's clock, whatever TZID the parameters name.
  if (value.size() == 8) {
    auto local = civil_to_unix_seconds(value.substr(0, 4), value.substr(4, 2), value.substr(6, 2),
                                       "00", "00", "00");
    if (!local) return std::nullopt;
    return local_wall_to_utc(*local, time.clock);
  }
  if (value.size() < 15 || value[8] != 'T') return std::nullopt;
  auto naive = civil_to_unix_seconds(value.substr(0, 4), value.substr(4, 2), value.substr(6, 2),
                                     value.substr(9, 2), value.substr(11, 2), value.substr(13, 2));
  if (!naive) return std::nullopt;
  const auto tzid = tzid_param(params);
  // A trailing Z decides before any TZID is looked at.
  if (ascii_upper(value.back()) == 'Z' || (tzid && iequals(*tzid, "UTC"))) return naive;
  if (tzid) {
    // The feed's own definition comes before the zone database, so a feed that defines
    // Europe/Berlin is read by its own rules.
    if (auto zone = time.zones.find(*tzid); zone != time.zones.end()) {
      if (!read_year(value.substr(0, 4))) return std::nullopt;
      const IcsTimeZone& z = zone->second;
      return wall_to_utc(*naive, [&](std::int64_t t) { return zone_offset_of_instant(z, t); });
    }
    if (auto iana = iana_wall_to_utc(*tzid, *naive)) return iana;
  }
  // Reached by times without a TZID and by those whose name neither the feed nor the database
  // knows; both are read as local time on the machine instead of being dropped.
  return local_wall_to_utc(*naive, time.clock);
}

}  // namespace tamsu::calendar
