#include "tamsu/calendar/ics.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tamsu/common/siphash.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::calendar {
namespace {

using records::CalendarAttendee;
using records::CalendarEvent;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kDefaultDuration = 1800;
// Each repeating event visits at most this many days, weeks or months.
constexpr std::int64_t kMaxSteps = 2000;
// Past any date a feed can name (years up to a million either way): a
// longer duration is unreadable, a longer repeat interval reaches no second
// occurrence, and neither overflows the sums of a date.
constexpr std::int64_t kLongestDuration = 100'000'000'000'000;
constexpr std::int64_t kLongestInterval = 1'000'000'000;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then decimal digits, without overflow.
std::optional<std::int64_t> read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// A two-character time part: two digits, or a sign and one digit.
std::optional<std::int64_t> read_time_part(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  if ((text[0] == '+' || text[0] == '-') && is_digit(text[1])) {
    return text[0] == '-' ? -(text[1] - '0') : (text[1] - '0');
  }
  if (is_digit(text[0]) && is_digit(text[1])) return (text[0] - '0') * 10 + (text[1] - '0');
  return std::nullopt;
}

// Four digits, or a sign and three digits.
std::optional<std::int64_t> read_year(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  const std::size_t first = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  for (std::size_t i = first; i < 4; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  return read_signed(text);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year, month, day;
};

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

std::int64_t weekday_of_day(std::int64_t day_number) { return ((day_number + 4) % 7 + 7) % 7; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t month_length(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 30;
  if (month == 2 && is_leap(year)) return 29;
  return kLengths[month - 1];
}

std::optional<std::int64_t> civil_seconds(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12) return std::nullopt;
  return days_from_civil(y, m, d) * kDay;
}

// The days a day-long event lasts: its length in seconds rounded to whole
// days, when it is within the few hours a change of clocks adds to or takes
// from them; none for any other length.
std::optional<std::int64_t> whole_days(std::int64_t seconds) {
  constexpr std::int64_t kClockChangeSlack = 3 * 3600;
  const std::int64_t days = floor_div(seconds + kDay / 2, kDay);
  if (days < 1) return std::nullopt;
  const std::int64_t off = seconds - days * kDay;
  if (off > kClockChangeSlack || off < -kClockChangeSlack) return std::nullopt;
  return days;
}

// The UTC instant of a local wall-clock time through an offset function:
// an ambiguous time gives the earlier instant, a time in a gap the change.
template <class OffsetAt>
std::int64_t wall_to_utc(std::int64_t local, OffsetAt offset_at) {
  const std::int64_t before = offset_at(local - kDay);
  const std::int64_t after = offset_at(local + kDay);
  std::optional<std::int64_t> best;
  for (std::int64_t offset : {before, after, offset_at(local)}) {
    const std::int64_t t = local - offset;
    if (t + offset_at(t) == local && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // In a gap: the first instant carrying the later offset.
  std::int64_t low = std::min(local - before, local - after);
  std::int64_t high = std::max(local - before, local - after);
  const std::int64_t low_offset = offset_at(low);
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
    return zone->to_sys(local_time, date::choose::earliest).time_since_epoch().count();
  } catch (...) {
    return std::nullopt;
  }
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The pieces of a parameter text split at semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view params) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= params.size(); ++i) {
    if (i == params.size() || (params[i] == ';' && !quoted)) {
      pieces.push_back(params.substr(start, i - start));
      start = i + 1;
    } else if (params[i] == '"') {
      quoted = !quoted;
    }
  }
  return pieces;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// An ISO 8601 duration such as "PT45M" or "-P1DT2H", in seconds.
std::optional<std::int64_t> parse_duration(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || ascii_upper(text.front()) != 'P') return std::nullopt;
  text.remove_prefix(1);
  std::int64_t total = 0;
  std::int64_t number = 0;
  bool digits = false;
  bool any = false;
  bool in_time = false;
  for (char c : text) {
    const char u = ascii_upper(c);
    if (is_digit(c)) {
      if (number > 1'000'000'000) return std::nullopt;
      number = number * 10 + (c - '0');
      digits = true;
      continue;
    }
    if (u == 'T' && !digits) {
      in_time = true;
      continue;
    }
    if (!digits) return std::nullopt;
    std::int64_t unit = 0;
    if (u == 'W' && !in_time) unit = 7 * kDay;
    if (u == 'D' && !in_time) unit = kDay;
    if (u == 'H' && in_time) unit = 3600;
    if (u == 'M' && in_time) unit = 60;
    if (u == 'S' && in_time) unit = 1;
    if (unit == 0) return std::nullopt;
    total += number * unit;
    if (total > kLongestDuration) return std::nullopt;
    number = 0;
    digits = false;
    any = true;
  }
  if (digits || !any) return std::nullopt;
  return negative ? -total : total;
}

// The text with folded lines joined, one line feed after each line.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view piece : split(text, '\n')) {
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !out.empty()) {
      if (out.back() == '\n') out.pop_back();
      out.append(piece.substr(1));
      out.push_back('\n');
    } else {
      out.append(piece);
      out.push_back('\n');
    }
  }
  return out;
}

bool is_marker(const ContentLine& line, std::string_view name, std::string_view value) {
  return iequals(line.name, name) && iequals(trim(line.value), value);
}

IcsZones read_zones(const std::vector<std::string_view>& lines) {
  IcsZones zones;
  bool in_zone = false;
  std::optional<std::string> tzid;
  enum class Block { None, Standard, Daylight } block = Block::None;
  std::int64_t month = 0;
  bool has_month = false;
  std::optional<std::int64_t> offset;
  std::optional<ByDay> byday;
  std::int64_t time_of_day = 0;
  IcsTimeZone zone;
  bool has_standard_offset = false;
  for (std::string_view raw : lines) {
    auto line = split_content_line(raw);
    if (!line) continue;
    if (is_marker(*line, "BEGIN", "VTIMEZONE")) {
      in_zone = true;
      tzid.reset();
      zone = IcsTimeZone{};
      has_standard_offset = false;
      block = Block::None;
      continue;
    }
    if (!in_zone) continue;
    if (is_marker(*line, "BEGIN", "STANDARD") || is_marker(*line, "BEGIN", "DAYLIGHT")) {
      block = is_marker(*line, "BEGIN", "STANDARD") ? Block::Standard : Block::Daylight;
      has_month = false;
      byday.reset();
      offset.reset();
      time_of_day = 0;
      continue;
    }
    if ((is_marker(*line, "END", "STANDARD") || is_marker(*line, "END", "DAYLIGHT")) &&
        block != Block::None) {
      std::optional<IcsTransitionRule> rule;
      if (has_month && byday) {
        rule = IcsTransitionRule{month, byday->ordinal, byday->weekday, time_of_day};
      }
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
      if (v.size() >= 15 && v[8] == 'T') {
        time_of_day = read_time_part(v.substr(9, 2)).value_or(0) * 3600 +
                      read_time_part(v.substr(11, 2)).value_or(0) * 60 +
                      read_time_part(v.substr(13, 2)).value_or(0);
      }
    } else if (iequals(line->name, "TZOFFSETTO")) {
      std::string_view v = trim(line->value);
      bool negative = false;
      if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
      }
      offset.reset();
      if (v.size() >= 4) {
        auto hours = read_time_part(v.substr(0, 2));
        auto minutes = read_time_part(v.substr(2, 2));
        if (hours && minutes) {
          const std::int64_t seconds = *hours * 3600 + *minutes * 60;
          offset = negative ? -seconds : seconds;
        }
      }
    } else if (iequals(line->name, "RRULE")) {
      for (std::string_view part : split(line->value, ';')) {
        if (istarts_with(part, "BYMONTH=")) {
          auto read = read_signed(part.substr(8));
          has_month = read.has_value();
          month = read.value_or(0);
        }
        if (istarts_with(part, "BYDAY=")) {
          if (auto token = parse_byday_token(split(part.substr(6), ',').front())) byday = token;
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
  const Civil c = civil_from_days(days_from_civil(y, m, d) + days);
  return parse_ics_datetime(fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day), "", time);
}

// ---------------------------------------------------------------- recurrence

struct Rule {
  std::string freq;
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> until;
  std::vector<ByDay> byday;
  std::optional<std::int64_t> bysetpos;
  // Days of the month, 1 to 31 or -31 to -1.
  std::vector<std::int64_t> bymonthday;
  // The weekday weeks begin on (0 Sunday).
  std::int64_t week_start = 1;
};

struct Master {
  CalendarEvent event;
  std::string_view dtstart_value;
  std::string_view dtstart_params;
  std::vector<std::int64_t> exdates;
};

class Expansion {
 public:
  Expansion(const Master& master, const IcsTimeContext& time, std::int64_t w0, std::int64_t w1,
            std::vector<std::pair<CalendarEvent, std::optional<std::int64_t>>>& out)
      : master_(master), time_(time), w0_(w0), w1_(w1), out_(out) {}

  // False when the rule cannot be expanded: the caller keeps the master.
  bool run(const Rule& rule) {
    std::string_view v = trim(master_.dtstart_value);
    if (v.size() == 8) {
      all_day_ = true;
    } else if (v.size() >= 15 && v[8] == 'T') {
      auto h = read_signed(v.substr(9, 2));
      auto mi = read_signed(v.substr(11, 2));
      auto s = read_signed(v.substr(13, 2));
      if (!h || !mi || !s) return false;
      hour_ = *h;
      minute_ = *mi;
      second_ = *s;
    } else {
      return false;
    }
    auto y = read_year(v.substr(0, 4));
    auto m = read_time_part(v.substr(4, 2));
    auto d = read_time_part(v.substr(6, 2));
    if (!y || !m || !d) return false;
    year_ = *y;
    month_ = *m;
    day_ = *d;
    utc_ = (!v.empty() && ascii_upper(v.back()) == 'Z') ||
           iequals(tzid_param(master_.dtstart_params).value_or(""), "UTC");
    duration_ = std::max<std::int64_t>(
        0, master_.event.end_unix_seconds - master_.event.start_unix_seconds);
    whole_days_ = whole_days(duration_);
    rule_ = &rule;
    if (rule.freq == "DAILY") {
      daily();
    } else if (rule.freq == "WEEKLY") {
      weekly();
    } else if (rule.freq == "MONTHLY") {
      monthly();
    } else {
      return false;
    }
    return true;
  }

 private:
  std::optional<std::int64_t> occurrence_start(std::int64_t y, std::int64_t m, std::int64_t d) {
    std::string text = all_day_ ? fmt::format("{:04}{:02}{:02}", y, m, d)
                                : fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{}", y, m, d, hour_,
                                              minute_, second_, utc_ ? "Z" : "");
    return parse_ics_datetime(text, master_.dtstart_params, time_);
  }

  // Go on (true) or stop; records the occurrence when it passes.
  bool accept_occurrence(std::int64_t y, std::int64_t m, std::int64_t d) {
    auto t = occurrence_start(y, m, d);
    if (!t) return true;
    if (*t < master_.event.start_unix_seconds) return true;
    if (rule_->until && *t > *rule_->until) return false;
    if (*t > w1_) return false;
    ++counter_;
    if (rule_->count && counter_ > *rule_->count) return false;
    std::int64_t end = *t + duration_;
    if (all_day_ && whole_days_) {
      if (auto midnight = local_midnight_after(y, m, d, *whole_days_, time_)) end = *midnight;
    }
    if (end < w0_) return true;
    if (std::binary_search(master_.exdates.begin(), master_.exdates.end(), *t)) return true;
    CalendarEvent copy = master_.event;
    copy.start_unix_seconds = *t;
    copy.end_unix_seconds = end;
    copy.id = calendar_event_id(copy.subscription_id, fmt::format("{}@{}", copy.uid, *t));
    out_.emplace_back(std::move(copy), *t);
    return true;
  }

  std::int64_t base_day() const { return day_number_of_date(year_, month_, day_).value_or(0); }

  // The periods wholly before the window are passed over, a step kept in
  // hand; `period_days` is one step's length. With a count, each loop
  // counts what it passed over (`counter_`) as the walk from the first
  // period would have: every step before the window is an occurrence
  // before it, from the start on.
  std::int64_t first_step(std::int64_t first_day, std::int64_t period_days) const {
    const std::int64_t reach_day = floor_div(w0_ - duration_, kDay) - 2;
    return std::max<std::int64_t>(0, floor_div(reach_day - first_day, period_days) - 1);
  }

  // A BYDAY list keeps only the days it names (those it leaves out are not
  // counted).
  void daily() {
    const std::int64_t base = base_day();
    std::set<std::int64_t> weekdays;
    for (const ByDay& item : rule_->byday) weekdays.insert(item.weekday);
    const std::int64_t k0 = first_step(base, rule_->interval);
    if (rule_->count) {
      // The weekday of step k goes round with k modulo 7.
      counter_ = weekdays.empty() ? k0 : 0;
      for (std::int64_t j = 0; !weekdays.empty() && j < std::min<std::int64_t>(7, k0); ++j) {
        if (weekdays.contains(weekday_of_day(base + j * rule_->interval)))
          counter_ += (k0 - 1 - j) / 7 + 1;
      }
    }
    for (std::int64_t k = k0; k < k0 + kMaxSteps; ++k) {
      const std::int64_t day = base + k * rule_->interval;
      if (!weekdays.empty() && !weekdays.contains(weekday_of_day(day))) continue;
      const Civil c = civil_from_days(day);
      if (!accept_occurrence(c.year, c.month, c.day)) return;
    }
  }

  // Weeks begin on the rule's week start: with an interval, which days
  // share a week decides which weeks they fall in.
  void weekly() {
    const std::int64_t base = base_day();
    const auto into_week = [&](std::int64_t weekday) {
      return ((weekday - rule_->week_start) % 7 + 7) % 7;
    };
    const std::int64_t w = into_week(weekday_of_day(base));
    std::set<std::int64_t> days;
    for (const ByDay& item : rule_->byday) days.insert(into_week(item.weekday));
    if (days.empty()) days.insert(w);
    const std::int64_t week0 = base - w;
    const std::int64_t last_day = base + (w1_ - master_.event.start_unix_seconds) / kDay + 7;
    const std::int64_t k0 = first_step(week0, 7 * rule_->interval);
    if (rule_->count && k0 > 0) {
      // Every listed day of each week, but those of the first week before the start.
      counter_ = k0 * static_cast<std::int64_t>(days.size()) -
                 std::distance(days.begin(), days.lower_bound(w));
    }
    for (std::int64_t k = k0; k < k0 + kMaxSteps; ++k) {
      const std::int64_t s = week0 + 7 * rule_->interval * k;
      if (s > last_day) return;
      for (std::int64_t d : days) {
        const Civil c = civil_from_days(s + d);
        if (!accept_occurrence(c.year, c.month, c.day)) return;
      }
    }
  }

  // The days of one month that the BYDAY items name and the BYMONTHDAY
  // days (-n: the n-th from the month's end) are, each list limiting the
  // other when both are given, in order, narrowed by BYSETPOS to the n-th
  // of them (-n: from the last); none when the month has fewer.
  std::vector<std::int64_t> month_days(std::int64_t y, std::int64_t m) const {
    const std::int64_t length = month_length(y, m);
    const std::int64_t first_weekday = weekday_of_day(days_from_civil(y, m, 1));
    std::set<std::int64_t> picked;
    for (const ByDay& item : rule_->byday) {
      std::vector<std::int64_t> matching;
      for (std::int64_t d = 1 + ((item.weekday - first_weekday) % 7 + 7) % 7; d <= length; d += 7) {
        matching.push_back(d);
      }
      if (item.ordinal == 0 && !has_ordinal(item)) {
        picked.insert(matching.begin(), matching.end());
      } else if (item.ordinal > 0 && static_cast<std::size_t>(item.ordinal) <= matching.size()) {
        picked.insert(matching[static_cast<std::size_t>(item.ordinal - 1)]);
      } else if (item.ordinal < 0 && static_cast<std::size_t>(-item.ordinal) <= matching.size()) {
        picked.insert(matching[matching.size() - static_cast<std::size_t>(-item.ordinal)]);
      }
    }
    if (!rule_->bymonthday.empty()) {
      std::set<std::int64_t> named;
      for (std::int64_t value : rule_->bymonthday) {
        const std::int64_t d = value > 0 ? value : length + 1 + value;
        if (d >= 1 && d <= length && (rule_->byday.empty() || picked.contains(d))) named.insert(d);
      }
      picked = std::move(named);
    }
    std::vector<std::int64_t> days(picked.begin(), picked.end());
    if (!rule_->bysetpos || *rule_->bysetpos == 0) return days;
    const std::int64_t position = *rule_->bysetpos;
    const auto count = static_cast<std::int64_t>(days.size());
    if (position > count || -position > count) return {};
    return {days[static_cast<std::size_t>(position > 0 ? position - 1 : count + position)]};
  }

  static bool has_ordinal(const ByDay& item) { return item.ordinal != 0; }

  // The occurrences the months before step `k0` hold, for a count: those
  // of the first month from the start's day on, all of each later one. A
  // month's days repeat with the calendar's 400 years (4,800 months), so
  // the months after the first are counted over one round of those and
  // what is left.
  std::int64_t counted_before(std::int64_t m0, std::int64_t k0) const {
    const auto in_month = [&](std::int64_t k) -> std::int64_t {
      const std::int64_t m = m0 + k * rule_->interval;
      const std::int64_t y = floor_div(m, 12);
      const std::int64_t month = m - 12 * y + 1;
      if (rule_->byday.empty() && rule_->bymonthday.empty())
        return month_length(y, month) >= day_ ? 1 : 0;
      const std::vector<std::int64_t> days = month_days(y, month);
      if (k > 0) return static_cast<std::int64_t>(days.size());
      return std::count_if(days.begin(), days.end(), [&](std::int64_t d) { return d >= day_; });
    };
    if (k0 == 0) return 0;
    std::int64_t total = in_month(0);
    const std::int64_t later = k0 - 1;
    const std::int64_t round = 4800 / std::gcd(rule_->interval, std::int64_t{4800});
    const std::int64_t rounds = later / round;
    const std::int64_t left = later % round;
    std::int64_t in_round = 0;
    std::int64_t in_left = 0;
    for (std::int64_t k = 1; k <= (rounds > 0 ? round : left); ++k) {
      const std::int64_t n = in_month(k);
      in_round += n;
      if (k <= left) in_left += n;
    }
    return total + rounds * in_round + in_left;
  }

  void monthly() {
    const std::int64_t m0 = 12 * year_ + (month_ - 1);
    const Civil reach = civil_from_days(floor_div(w0_ - duration_, kDay));
    const std::int64_t reach_month = 12 * reach.year + (reach.month - 1);
    const std::int64_t k0 =
        std::max<std::int64_t>(0, floor_div(reach_month - m0, rule_->interval) - 1);
    if (rule_->count) counter_ = counted_before(m0, k0);
    for (std::int64_t k = k0; k < k0 + kMaxSteps; ++k) {
      const std::int64_t m = m0 + k * rule_->interval;
      const std::int64_t y = floor_div(m, 12);
      const std::int64_t month = m - 12 * y + 1;
      if (rule_->byday.empty() && rule_->bymonthday.empty()) {
        if (month_length(y, month) < day_) {
          auto first = occurrence_start(y, month, 1);
          if (first && *first > w1_) return;
          continue;
        }
        if (!accept_occurrence(y, month, day_)) return;
        continue;
      }
      auto first = occurrence_start(y, month, 1);
      if (first && *first > w1_) return;
      for (std::int64_t d : month_days(y, month)) {
        if (!accept_occurrence(y, month, d)) return;
      }
    }
  }

  const Master& master_;
  const IcsTimeContext& time_;
  std::int64_t w0_, w1_;
  std::vector<std::pair<CalendarEvent, std::optional<std::int64_t>>>& out_;
  const Rule* rule_ = nullptr;
  bool all_day_ = false;
  bool utc_ = false;
  std::int64_t year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
  std::int64_t duration_ = 0;
  // The days a day-long event spans, when its length is a run of them.
  std::optional<std::int64_t> whole_days_;
  std::int64_t counter_ = 0;
};

Rule parse_rule(std::string_view text, std::string_view dtstart_params,
                const IcsTimeContext& time) {
  Rule rule;
  for (std::string_view part : split(text, ';')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    if (key == "FREQ") {
      rule.freq = std::string(value);
    } else if (key == "COUNT") {
      rule.count = read_signed(value);
    } else if (key == "UNTIL") {
      rule.until = parse_ics_datetime(value, dtstart_params, time);
    } else if (key == "INTERVAL") {
      rule.interval = 1;
      if (auto n = read_signed(value); n && *n >= 2) rule.interval = std::min(*n, kLongestInterval);
    } else if (key == "BYDAY") {
      rule.byday.clear();
      for (std::string_view item : split(value, ',')) {
        if (auto token = parse_byday_token(item)) {
          // A plain weekday is every such day of the month.
          if (trim(item).size() == 2) token->ordinal = 0;
          rule.byday.push_back(*token);
        }
      }
    } else if (key == "BYMONTHDAY") {
      rule.bymonthday.clear();
      for (std::string_view item : split(value, ',')) {
        if (auto day = read_signed(trim(item)); day && *day != 0 && *day >= -31 && *day <= 31) {
          rule.bymonthday.push_back(*day);
        }
      }
    } else if (key == "BYSETPOS") {
      rule.bysetpos = read_signed(value);
    } else if (key == "WKST") {
      if (auto day = parse_byday_token(value); day && trim(value).size() == 2) {
        rule.week_start = day->weekday;
      }
    }
  }
  return rule;
}

struct Draft {
  std::optional<std::string> uid;
  std::optional<std::int64_t> dtstart;
  std::string_view dtstart_value;
  std::string_view dtstart_params;
  std::optional<std::int64_t> dtend;
  std::optional<std::int64_t> duration;
  std::optional<std::string> summary, location, description;
  std::optional<std::string_view> rrule;
  std::vector<std::int64_t> exdates;
  std::vector<CalendarAttendee> attendees;
  bool cancelled = false;
  bool has_recurrence_id = false;
  std::optional<std::int64_t> recurrence_id;
};

CalendarAttendee read_attendee(const ContentLine& line) {
  CalendarAttendee attendee;
  if (line.value.size() > 6 && istarts_with(line.value, "mailto:")) {
    attendee.email = std::string(line.value.substr(7));
  }
  for (std::string_view piece : split_params(line.params)) {
    if (istarts_with(piece, "CN="))
      attendee.display_name = std::string(strip_quotes(piece.substr(3)));
  }
  return attendee;
}

// The offset a feed's zone gives an instant: its changes are wall-clock
// times, daylight starting at a standard-time reading and ending at a
// daylight-time one.
std::int64_t zone_offset_of_instant(const IcsTimeZone& zone, std::int64_t t) {
  if (!zone.daylight_offset || !zone.daylight_rule || !zone.standard_rule) {
    return zone.standard_offset;
  }
  const std::int64_t year = civil_from_days(floor_div(t + zone.standard_offset, kDay)).year;
  auto s = nth_weekday_of_month(year, *zone.daylight_rule);
  auto e = nth_weekday_of_month(year, *zone.standard_rule);
  if (!s || !e) return zone.standard_offset;
  const std::int64_t begins = *s - zone.standard_offset;
  const std::int64_t ends = *e - *zone.daylight_offset;
  const bool daylight = *s < *e ? (begins <= t && t < ends) : (t < ends || t >= begins);
  return daylight ? *zone.daylight_offset : zone.standard_offset;
}

}  // namespace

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
  if (*m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  // Far beyond any calendar, and kept clear of overflow below.
  if (*y < -1'000'000 || *y > 1'000'000) return std::nullopt;
  return days_from_civil(*y, *m, *d) * kDay + *h * 3600 + *mi * 60 + *s;
}

std::optional<std::int64_t> day_number_of_date(std::int64_t year, std::int64_t month,
                                               std::int64_t day) {
  auto seconds = civil_to_unix_seconds(fmt::format("{}", year), fmt::format("{:02}", month),
                                       fmt::format("{:02}", day), "00", "00", "00");
  if (!seconds) return std::nullopt;
  return floor_div(*seconds, kDay);
}

std::optional<std::int64_t> read_decimal_field(std::string_view text, std::size_t start,
                                               std::size_t end) {
  if (end <= start || end > text.size()) return std::nullopt;
  auto continuation = [&](std::size_t at) {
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
  std::int64_t day = 0;
  if (rule.ordinal >= 1) {
    const std::int64_t first = weekday_of_day(days_from_civil(year, rule.month, 1));
    day = 1 + ((weekday - first) % 7 + 7) % 7 + 7 * (rule.ordinal - 1);
  } else {
    const std::int64_t from_last = rule.ordinal == 0 ? 1 : -rule.ordinal;
    const std::int64_t length = month_length(year, rule.month);
    const std::int64_t last = weekday_of_day(days_from_civil(year, rule.month, length));
    day = length - ((last - weekday) % 7 + 7) % 7 - 7 * (from_last - 1);
  }
  auto base = civil_seconds(year, rule.month, 1);
  if (!base) return std::nullopt;
  return *base + (day - 1) * kDay + rule.time_of_day_seconds;
}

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

std::optional<ContentLine> split_content_line(std::string_view line) {
  bool quoted = false;
  std::optional<std::size_t> semicolon;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';' && !semicolon) {
      semicolon = i;
    } else if (!quoted && c == ':') {
      ContentLine out;
      out.value = line.substr(i + 1);
      if (semicolon) {
        out.name = line.substr(0, *semicolon);
        out.params = line.substr(*semicolon + 1, i - *semicolon - 1);
      } else {
        out.name = line.substr(0, i);
      }
      return out;
    }
  }
  return std::nullopt;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char next = text[i + 1];
    if (next == ',' || next == ';' || next == '\\') {
      out.push_back(next);
      ++i;
    } else if (next == 'n' || next == 'N') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> tzid_param(std::string_view params) {
  for (std::string_view piece : split_params(params)) {
    if (piece.size() > 4 && istarts_with(piece, "TZID=")) {
      return std::string(strip_quotes(piece.substr(5)));
    }
  }
  return std::nullopt;
}

std::optional<ByDay> parse_byday_token(std::string_view token) {
  token = trim(token);
  if (token.size() < 2) return std::nullopt;
  static constexpr std::string_view kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::string_view name = token.substr(token.size() - 2);
  std::optional<std::int64_t> weekday;
  for (std::size_t i = 0; i < 7; ++i) {
    if (name == kDays[i]) weekday = static_cast<std::int64_t>(i);
  }
  if (!weekday) return std::nullopt;
  const std::string_view prefix = token.substr(0, token.size() - 2);
  if (prefix.empty()) return ByDay{1, *weekday};
  auto ordinal = read_signed(prefix);
  if (!ordinal) return std::nullopt;
  return ByDay{*ordinal, *weekday};
}

std::optional<std::int64_t> parse_ics_datetime(std::string_view value, std::string_view params,
                                               const IcsTimeContext& time) {
  value = trim(value);
  if (!all_ascii(value.substr(0, std::min<std::size_t>(15, value.size())))) return std::nullopt;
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
  if (ascii_upper(value.back()) == 'Z' || (tzid && iequals(*tzid, "UTC"))) return naive;
  if (tzid) {
    if (auto zone = time.zones.find(*tzid); zone != time.zones.end()) {
      if (!read_year(value.substr(0, 4))) return std::nullopt;
      const IcsTimeZone& z = zone->second;
      return wall_to_utc(*naive, [&](std::int64_t t) { return zone_offset_of_instant(z, t); });
    }
    if (auto iana = iana_wall_to_utc(*tzid, *naive)) return iana;
  }
  return local_wall_to_utc(*naive, time.clock);
}

std::string calendar_event_id(std::string_view a, std::string_view b) {
  std::string bytes;
  bytes.reserve(a.size() + b.size() + 2);
  bytes.append(a);
  bytes.push_back('\xFF');
  bytes.append(b);
  bytes.push_back('\xFF');
  return fmt::format("{:016x}", common::siphash13(common::SipHashKey{}, bytes));
}

std::vector<CalendarEvent> parse_ics_feed(std::string_view text,
                                          const records::CalendarSubscription& sub,
                                          std::int64_t from, std::int64_t to,
                                          const common::Clock& clock) {
  // Every text an event takes must be UTF-8, or the cache it is saved in
  // would not read back: a feed in another encoding, or one cut inside a
  // character, shows U+FFFD for what is not. Lines are joined first, so a
  // character that a fold split comes back whole.
  std::string unfolded = unfold(text);
  if (!common::is_valid_utf8(unfolded)) unfolded = common::utf8_lossy(unfolded);
  std::vector<std::string_view> lines = split(unfolded, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  const IcsZones zones = read_zones(lines);
  const IcsTimeContext time{zones, clock};
  const std::int64_t w0 = from - kDay;
  const std::int64_t w1 = to;

  // Each emitted event, with the original start when it is an occurrence.
  std::vector<std::pair<CalendarEvent, std::optional<std::int64_t>>> out;
  // Overrides of single occurrences, by uid and original start; a cancelled
  // one has no event.
  std::map<std::pair<std::string, std::int64_t>, std::optional<CalendarEvent>> overrides;

  std::optional<Draft> draft;
  int depth = 0;
  for (std::string_view raw : lines) {
    auto line = split_content_line(raw);
    if (!line) continue;
    if (is_marker(*line, "BEGIN", "VEVENT")) {
      draft.emplace();
      depth = 0;
      continue;
    }
    if (!draft) continue;
    if (iequals(line->name, "BEGIN")) {
      ++depth;
      continue;
    }
    if (iequals(line->name, "END") && !is_marker(*line, "END", "VEVENT")) {
      if (depth > 0) --depth;
      continue;
    }
    if (!is_marker(*line, "END", "VEVENT")) {
      // Lines of a nested block (an alarm, say) are not the event's.
      if (depth > 0) continue;
      const std::string_view name = line->name;
      Draft& d = *draft;
      if (iequals(name, "UID")) {
        d.uid = std::string(line->value);
      } else if (iequals(name, "DTSTART")) {
        d.dtstart = parse_ics_datetime(line->value, line->params, time);
        d.dtstart_value = line->value;
        d.dtstart_params = line->params;
      } else if (iequals(name, "DTEND")) {
        d.dtend = parse_ics_datetime(line->value, line->params, time);
      } else if (iequals(name, "DURATION")) {
        d.duration = parse_duration(line->value);
      } else if (iequals(name, "SUMMARY")) {
        d.summary = unescape_ics_text(line->value);
      } else if (iequals(name, "LOCATION")) {
        d.location = unescape_ics_text(line->value);
      } else if (iequals(name, "DESCRIPTION")) {
        d.description = unescape_ics_text(line->value);
      } else if (iequals(name, "RRULE")) {
        d.rrule = line->value;
      } else if (iequals(name, "EXDATE")) {
        for (std::string_view piece : split(line->value, ',')) {
          if (auto t = parse_ics_datetime(trim(piece), line->params, time)) d.exdates.push_back(*t);
        }
      } else if (iequals(name, "ATTENDEE")) {
        d.attendees.push_back(read_attendee(*line));
      } else if (iequals(name, "STATUS")) {
        d.cancelled = iequals(trim(line->value), "CANCELLED");
      } else if (iequals(name, "RECURRENCE-ID")) {
        d.has_recurrence_id = true;
        d.recurrence_id = parse_ics_datetime(line->value, line->params, time);
      }
      continue;
    }

    // The end of an event.
    Draft d = std::move(*draft);
    draft.reset();
    if (!d.uid || !d.dtstart) continue;
    CalendarEvent event;
    event.uid = *d.uid;
    event.start_unix_seconds = *d.dtstart;
    event.end_unix_seconds = d.dtend      ? *d.dtend
                             : d.duration ? *d.dtstart + *d.duration
                                          : *d.dtstart + kDefaultDuration;
    // A day-long event's length in days ends at a local midnight.
    if (!d.dtend && d.duration && trim(d.dtstart_value).size() == 8) {
      const std::string_view v = trim(d.dtstart_value);
      auto y = read_signed(v.substr(0, 4));
      auto m = read_signed(v.substr(4, 2));
      auto day = read_signed(v.substr(6, 2));
      auto days = whole_days(*d.duration);
      if (y && m && day && days) {
        if (auto end = local_midnight_after(*y, *m, *day, *days, time))
          event.end_unix_seconds = *end;
      }
    }
    event.title = d.summary.value_or("(no title)");
    event.location = std::move(d.location);
    event.description = std::move(d.description);
    event.attendees = std::move(d.attendees);
    event.subscription_id = sub.id;
    event.subscription_name = sub.name;
    event.subscription_color = sub.color_hex;
    event.subscription_tag_id = sub.tag_id;
    event.id = calendar_event_id(sub.id, event.uid);
    if (d.has_recurrence_id) {
      if (!d.recurrence_id) continue;
      std::optional<CalendarEvent> replacement;
      if (!d.cancelled) replacement = std::move(event);
      overrides[{*d.uid, *d.recurrence_id}] = std::move(replacement);
      continue;
    }
    if (d.cancelled) continue;
    if (d.rrule) {
      std::sort(d.exdates.begin(), d.exdates.end());
      Master master{std::move(event), d.dtstart_value, d.dtstart_params, std::move(d.exdates)};
      const Rule rule = parse_rule(*d.rrule, d.dtstart_params, time);
      Expansion expansion(master, time, w0, w1, out);
      if (!expansion.run(rule)) out.emplace_back(std::move(master.event), std::nullopt);
      continue;
    }
    out.emplace_back(std::move(event), std::nullopt);
  }

  std::vector<CalendarEvent> events;
  events.reserve(out.size());
  for (auto& [event, original_start] : out) {
    if (original_start) {
      auto found = overrides.find({event.uid, *original_start});
      if (found != overrides.end()) {
        auto replacement = std::move(found->second);
        overrides.erase(found);
        if (!replacement) continue;
        replacement->id = event.id;
        event = std::move(*replacement);
      }
    }
    events.push_back(std::move(event));
  }
  // A moved occurrence whose series did not reach the window stands alone.
  for (auto& [key, replacement] : overrides) {
    if (!replacement) continue;
    if (replacement->end_unix_seconds < w0 || replacement->start_unix_seconds > w1) continue;
    replacement->id = calendar_event_id(sub.id, fmt::format("{}@{}", key.first, key.second));
    events.push_back(std::move(*replacement));
  }
  // An id met twice keeps its later event, in the later place.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < events.size(); ++i) last[events[i].id] = i;
  std::vector<CalendarEvent> kept;
  kept.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (last[events[i].id] == i) kept.push_back(std::move(events[i]));
  }
  return kept;
}

}  // namespace tamsu::calendar
