// The feed reader's repeats: DAILY, WEEKLY and MONTHLY rules expanded into
// the occurrences that reach the window.
#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "ics_reading.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

using records::CalendarEvent;

// Each repeating event visits at most this many days, weeks or months.
constexpr std::int64_t kMaxSteps = 2000;
// Past any date a feed can name: a longer repeat interval reaches no second
// occurrence, and it does not overflow the sums of a date.
constexpr std::int64_t kLongestInterval = 1'000'000'000;
// BYMONTH's bits when it names no month.
constexpr std::uint16_t kEveryMonth = 0x1FFE;
// A date's text has four digits of year: no occurrence after this year can
// be read, so a loop that steps past it has none left.
constexpr std::int64_t kLastReadableYear = 9999;

struct Rule {
  std::string freq;
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> until;
  std::vector<ByDay> byday;
  // Positions in a month's set of days, 1 on or -1 back; none keeps all.
  std::vector<std::int64_t> bysetpos;
  // Days of the month, 1 to 31 or -31 to -1.
  std::vector<std::int64_t> bymonthday;
  // The months the rule keeps, bit m for month m (1 to 12).
  std::uint16_t bymonth = kEveryMonth;
  // The weekday weeks begin on (0 Sunday).
  std::int64_t week_start = 1;
};

class Expansion {
 public:
  Expansion(const Master& master, const IcsTimeContext& time, std::int64_t w0, std::int64_t w1,
            EventBudget& budget, EmittedEvents& out)
      : master_(master), time_(time), w0_(w0), w1_(w1), budget_(budget), out_(out) {}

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
    // Days of the month do not limit a weekly rule.
    if (rule.freq == "WEEKLY" && !rule.bymonthday.empty()) {
      weekly_rule_ = rule;
      weekly_rule_.bymonthday.clear();
      rule_ = &weekly_rule_;
    }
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
    if (rule_->until && *t > *rule_->until && !until_names_day(y, m, d)) return false;
    if (*t > w1_) return false;
    ++counter_;
    if (rule_->count && counter_ > *rule_->count) return false;
    std::int64_t end = *t + duration_;
    if (all_day_ && whole_days_) {
      if (auto midnight = local_midnight_after(y, m, d, *whole_days_, time_)) end = *midnight;
    }
    if (end < w0_) return true;
    if (std::binary_search(master_.exdates.begin(), master_.exdates.end(), *t)) return true;
    if (std::binary_search(master_.excluded_days.begin(), master_.excluded_days.end(),
                           days_from_civil(y, m, d)))
      return true;
    if (!budget_.take(master_.event)) return false;
    CalendarEvent copy = master_.event;
    copy.start_unix_seconds = *t;
    copy.end_unix_seconds = end;
    copy.id = calendar_event_id(copy.subscription_id, fmt::format("{}@{}", copy.uid, *t));
    out_.emplace_back(std::move(copy), *t);
    return true;
  }

  // A day-long series keeps the days up to its UNTIL's UTC date too: some
  // calendars write UNTIL as the last day's midnight in UTC, which comes
  // before that day's local midnight west of UTC; others write the local
  // midnight (or a date), whose UTC date is never a later day.
  bool until_names_day(std::int64_t y, std::int64_t m, std::int64_t d) const {
    return all_day_ && days_from_civil(y, m, d) <= floor_div(*rule_->until, kDay);
  }

  std::int64_t base_day() const { return day_number_of_date(year_, month_, day_).value_or(0); }

  bool month_kept(std::int64_t month) const { return (rule_->bymonth >> month) & 1; }

  // The BYMONTHDAY days of a month (-n: the n-th from its end), in order;
  // days past the month's length name none.
  std::set<std::int64_t> named_month_days(std::int64_t y, std::int64_t m) const {
    const std::int64_t length = month_length(y, m);
    std::set<std::int64_t> named;
    for (std::int64_t value : rule_->bymonthday) {
      const std::int64_t d = value > 0 ? value : length + 1 + value;
      if (d >= 1 && d <= length) named.insert(d);
    }
    return named;
  }

  // Whether a day passes the rule's months and its days of the month.
  bool date_kept(const Civil& c) const {
    return month_kept(c.month) &&
           (rule_->bymonthday.empty() || named_month_days(c.year, c.month).contains(c.day));
  }

  // Whether a set of one day a step keeps that day under BYSETPOS.
  bool lone_day_kept() const {
    return rule_->bysetpos.empty() ||
           std::ranges::any_of(rule_->bysetpos, [](std::int64_t p) { return p == 1 || p == -1; });
  }

  // The sum of `in_step(k)` for k from 0 to n - 1, where `in_step` comes
  // round every `round` steps: one round is walked, and what is left.
  template <typename InStep>
  static std::int64_t periodic_sum(std::int64_t n, std::int64_t round, const InStep& in_step) {
    if (n <= 0) return 0;
    const std::int64_t rounds = n / round;
    const std::int64_t left = n % round;
    std::int64_t in_round = 0;
    std::int64_t in_left = 0;
    for (std::int64_t k = 0; k < (rounds > 0 ? round : left); ++k) {
      const std::int64_t held = in_step(k);
      in_round += held;
      if (k < left) in_left += held;
    }
    return rounds * in_round + in_left;
  }

  // How many of the days first + t * step, t from 0 to n - 1, fall in the
  // months and on the days of the month the rule keeps. The calendar's
  // days come round every 400 years (146,097 days), so the steps do with
  // the least multiple of both: the days are counted over one such round
  // and what is left.
  std::int64_t kept_in_months(std::int64_t first, std::int64_t step, std::int64_t n) const {
    if (n <= 0) return 0;
    if (rule_->bymonth == kEveryMonth && rule_->bymonthday.empty()) return n;
    constexpr std::int64_t kRoundDays = 146097;
    const std::int64_t round = kRoundDays / std::gcd(step, kRoundDays);
    if (n > round) {
      return n / round * kept_in_months_walked(first, step, round) +
             kept_in_months_walked(first, step, n % round);
    }
    return kept_in_months_walked(first, step, n);
  }

  // The same, day by day or month by month, whichever is fewer.
  std::int64_t kept_in_months_walked(std::int64_t first, std::int64_t step, std::int64_t n) const {
    if (n <= 0) return 0;
    const std::int64_t last = first + (n - 1) * step;
    const Civil from = civil_from_days(first);
    const Civil to = civil_from_days(last);
    const std::int64_t months = 12 * (to.year - from.year) + to.month - from.month + 1;
    std::int64_t kept = 0;
    if (n <= months) {
      for (std::int64_t t = 0; t < n; ++t) kept += date_kept(civil_from_days(first + t * step));
      return kept;
    }
    for (std::int64_t y = from.year; y <= to.year; ++y) {
      for (std::int64_t month = 1; month <= 12; ++month) {
        if (!month_kept(month)) continue;
        const std::int64_t a = std::max(first, days_from_civil(y, month, 1));
        const std::int64_t b =
            std::min(last, days_from_civil(y, month, 1) + month_length(y, month) - 1);
        if (a > b) continue;
        if (!rule_->bymonthday.empty()) {
          for (std::int64_t d : named_month_days(y, month)) {
            const std::int64_t day = days_from_civil(y, month, d);
            kept += day >= a && day <= b && (day - first) % step == 0;
          }
          continue;
        }
        // The steps from the first on or after a to the last on or before b.
        const std::int64_t lo = floor_div(a - first + step - 1, step);
        const std::int64_t hi = floor_div(b - first, step);
        kept += std::max<std::int64_t>(0, hi - lo + 1);
      }
    }
    return kept;
  }

  // The periods wholly before the window are passed over, a step kept in
  // hand; `period_days` is one step's length. With a count, each loop
  // counts what it passed over (`counter_`) as the walk from the first
  // period would have: every step before the window is an occurrence
  // before it, from the start on.
  std::int64_t first_step(std::int64_t first_day, std::int64_t period_days) const {
    const std::int64_t reach_day = floor_div(w0_ - duration_, kDay) - 2;
    return std::max<std::int64_t>(0, floor_div(reach_day - first_day, period_days) - 1);
  }

  // A BYDAY list keeps only the days it names, a BYMONTH list only the
  // days of its months, a BYMONTHDAY list only its days of the month
  // (those they leave out are not counted). Each day is a set of its own:
  // a BYSETPOS list keeps it only by naming the first or the last.
  void daily() {
    if (!lone_day_kept()) return;
    const std::int64_t base = base_day();
    const std::int64_t interval = rule_->interval;
    std::set<std::int64_t> weekdays;
    for (const ByDay& item : rule_->byday) weekdays.insert(item.weekday);
    const std::int64_t k0 = first_step(base, interval);
    if (rule_->count) {
      // The weekday of step k goes round with k modulo 7.
      counter_ = weekdays.empty() ? kept_in_months(base, interval, k0) : 0;
      for (std::int64_t j = 0; !weekdays.empty() && j < std::min<std::int64_t>(7, k0); ++j) {
        if (weekdays.contains(weekday_of_day(base + j * interval)))
          counter_ += kept_in_months(base + j * interval, 7 * interval, (k0 - 1 - j) / 7 + 1);
      }
    }
    const std::int64_t last_readable_day = days_from_civil(kLastReadableYear, 12, 31);
    for (std::int64_t k = k0; k < k0 + kMaxSteps; ++k) {
      const std::int64_t day = base + k * interval;
      if (day > last_readable_day) return;
      if (!weekdays.empty() && !weekdays.contains(weekday_of_day(day))) continue;
      const Civil c = civil_from_days(day);
      if (!date_kept(c)) continue;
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
    const std::int64_t step = 7 * rule_->interval;
    const std::int64_t k0 = first_step(week0, step);
    // The days of the week beginning on day `s` that the rule keeps.
    const auto week_set = [&](std::int64_t s) {
      std::vector<std::int64_t> kept;
      for (std::int64_t d : days) {
        if (month_kept(civil_from_days(s + d).month)) kept.push_back(s + d);
      }
      return at_positions(kept);
    };
    if (rule_->count && k0 > 0 && rule_->bysetpos.empty()) {
      // Every listed day of each week in the rule's months, but those of the
      // first week before the start.
      counter_ = 0;
      for (std::int64_t d : days) {
        counter_ += d < w ? kept_in_months(week0 + d + step, step, k0 - 1)
                          : kept_in_months(week0 + d, step, k0);
      }
    } else if (rule_->count && k0 > 0) {
      // The positions pick from each week's set whole, the first week's
      // days before the start among them; the weeks come round with the
      // calendar's 400 years (20,871 weeks).
      const std::vector<std::int64_t> first = week_set(week0);
      counter_ =
          std::count_if(first.begin(), first.end(), [&](std::int64_t d) { return d >= base; });
      const auto in_week = [&](std::int64_t k) {
        return static_cast<std::int64_t>(week_set(week0 + step * (k + 1)).size());
      };
      if (rule_->bymonth == kEveryMonth) {
        counter_ += (k0 - 1) * in_week(0);
      } else {
        constexpr std::int64_t kRoundWeeks = 20871;
        counter_ +=
            periodic_sum(k0 - 1, kRoundWeeks / std::gcd(rule_->interval, kRoundWeeks), in_week);
      }
    }
    for (std::int64_t k = k0; k < k0 + kMaxSteps; ++k) {
      const std::int64_t s = week0 + step * k;
      if (s > last_day) return;
      for (std::int64_t day : week_set(s)) {
        const Civil c = civil_from_days(day);
        if (!accept_occurrence(c.year, c.month, c.day)) return;
      }
    }
  }

  // The n-th of the ordered days (-n: from the last) each BYSETPOS item
  // names, in order; positions past them name none.
  std::vector<std::int64_t> at_positions(const std::vector<std::int64_t>& days) const {
    if (rule_->bysetpos.empty()) return days;
    const auto count = static_cast<std::int64_t>(days.size());
    std::set<std::int64_t> at;
    for (std::int64_t position : rule_->bysetpos) {
      if (position > count || -position > count) continue;
      at.insert(days[static_cast<std::size_t>(position > 0 ? position - 1 : count + position)]);
    }
    return {at.begin(), at.end()};
  }

  // The days of one month that the BYDAY items name and the BYMONTHDAY
  // days (-n: the n-th from the month's end) are, each list limiting the
  // other when both are given, in order, narrowed by the BYSETPOS list to
  // the n-th of them (-n: from the last) it names; positions past the
  // month's days name none.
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
      std::set<std::int64_t> named = named_month_days(y, m);
      if (!rule_->byday.empty())
        std::erase_if(named, [&](std::int64_t d) { return !picked.contains(d); });
      picked = std::move(named);
    }
    return at_positions({picked.begin(), picked.end()});
  }

  static bool has_ordinal(const ByDay& item) { return item.ordinal != 0; }

  // The occurrences the months before step `k0` hold, for a count: those
  // of the first month from the start's day on, all of each later one. A
  // month's days repeat with the calendar's 400 years (4,800 months), so
  // the months after the first are counted over one round of those and
  // what is left.
  std::int64_t counted_before(std::int64_t m0, std::int64_t k0) const {
    // How many days a whole month holds depends only on its length (28 to
    // 31) and the weekday it begins on: each of those kinds is worked out
    // once, not once a month.
    std::array<std::optional<std::int64_t>, 4 * 7> held{};
    const bool every_month = rule_->bymonth == kEveryMonth;
    const auto in_month = [&](std::int64_t k) -> std::int64_t {
      const std::int64_t m = m0 + k * rule_->interval;
      const std::int64_t y = floor_div(m, 12);
      const std::int64_t month = m - 12 * y + 1;
      if (!every_month && !month_kept(month)) return 0;
      if (rule_->byday.empty() && rule_->bymonthday.empty())
        return month_length(y, month) >= day_ ? 1 : 0;
      if (k > 0) {
        const std::int64_t first_weekday = weekday_of_day(days_from_civil(y, month, 1));
        auto& slot =
            held[static_cast<std::size_t>((month_length(y, month) - 28) * 7 + first_weekday)];
        if (!slot) slot = static_cast<std::int64_t>(month_days(y, month).size());
        return *slot;
      }
      const std::vector<std::int64_t> days = month_days(y, month);
      return std::count_if(days.begin(), days.end(), [&](std::int64_t d) { return d >= day_; });
    };
    if (k0 == 0) return 0;
    const std::int64_t round = 4800 / std::gcd(rule_->interval, std::int64_t{4800});
    return in_month(0) +
           periodic_sum(k0 - 1, round, [&](std::int64_t k) { return in_month(k + 1); });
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
      if (y > kLastReadableYear) return;
      const std::int64_t month = m - 12 * y + 1;
      if (!month_kept(month)) {
        auto first = occurrence_start(y, month, 1);
        if (first && *first > w1_) return;
        continue;
      }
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
  EventBudget& budget_;
  EmittedEvents& out_;
  const Rule* rule_ = nullptr;
  Rule weekly_rule_;
  bool all_day_ = false;
  bool utc_ = false;
  std::int64_t year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
  std::int64_t duration_ = 0;
  // The days a day-long event spans, when its length is a run of them.
  std::optional<std::int64_t> whole_days_;
  std::int64_t counter_ = 0;
};

// The readable values of a comma-separated list, 1 to `largest` or
// -`largest` to -1; the others are passed over.
std::vector<std::int64_t> read_list(std::string_view value, std::int64_t largest) {
  std::vector<std::int64_t> out;
  for (std::string_view item : split(value, ',')) {
    if (auto n = read_signed(trim(item)); n && *n != 0 && *n >= -largest && *n <= largest) {
      out.push_back(*n);
    }
  }
  return out;
}

Rule parse_rule(std::string_view text, std::string_view dtstart_params,
                const IcsTimeContext& time) {
  // A rule's names and values are read in any case.
  Rule rule;
  for (std::string_view part : split(text, ';')) {
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    if (iequals(key, "FREQ")) {
      rule.freq = std::string(value);
      for (char& c : rule.freq) c = ascii_upper(c);
    } else if (iequals(key, "COUNT")) {
      rule.count = read_signed(value);
    } else if (iequals(key, "UNTIL")) {
      rule.until = parse_ics_datetime(value, dtstart_params, time);
    } else if (iequals(key, "INTERVAL")) {
      rule.interval = 1;
      if (auto n = read_signed(value); n && *n >= 2) rule.interval = std::min(*n, kLongestInterval);
    } else if (iequals(key, "BYDAY")) {
      rule.byday.clear();
      for (std::string_view item : split(value, ',')) {
        if (auto token = parse_byday_token(item)) {
          // A plain weekday is every such day of the month.
          if (trim(item).size() == 2) token->ordinal = 0;
          rule.byday.push_back(*token);
        }
      }
    } else if (iequals(key, "BYMONTHDAY")) {
      rule.bymonthday = read_list(value, 31);
    } else if (iequals(key, "BYSETPOS")) {
      // A position past any month's days is kept: it names none.
      rule.bysetpos = read_list(value, std::numeric_limits<std::int64_t>::max());
    } else if (iequals(key, "BYMONTH")) {
      rule.bymonth = 0;
      for (std::string_view item : split(value, ',')) {
        if (auto month = read_signed(trim(item)); month && *month >= 1 && *month <= 12) {
          rule.bymonth |= static_cast<std::uint16_t>(1u << *month);
        }
      }
      if (rule.bymonth == 0) rule.bymonth = kEveryMonth;
    } else if (iequals(key, "WKST")) {
      if (auto day = parse_byday_token(value); day && trim(value).size() == 2) {
        rule.week_start = day->weekday;
      }
    }
  }
  return rule;
}

}  // namespace

namespace detail {

bool expand_repeats(const Master& master, std::string_view rule_text, const IcsTimeContext& time,
                    std::int64_t w0, std::int64_t w1, EventBudget& budget, EmittedEvents& out) {
  const Rule rule = parse_rule(rule_text, master.dtstart_params, time);
  Expansion expansion(master, time, w0, w1, budget, out);
  return expansion.run(rule);
}

}  // namespace detail
}  // namespace tamsu::calendar
