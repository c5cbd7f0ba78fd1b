// What the feed reader's files share: the text and number readers, the
// proleptic Gregorian date arithmetic, the feed's own zones and the
// expansion of a repeating event into its occurrences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/records/calendar.hpp"

namespace tamsu::calendar::detail {

inline constexpr std::int64_t kDay = 86400;

// ---------------------------------------------------------------- text

char ascii_upper(char c);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string_view trim(std::string_view text);
std::string_view strip_quotes(std::string_view text);
// An optional sign, then decimal digits, without overflow.
std::optional<std::int64_t> read_signed(std::string_view text);
// A two-character time part: two digits, or a sign and one digit.
std::optional<std::int64_t> read_time_part(std::string_view text);
// Four digits, or a sign and three digits.
std::optional<std::int64_t> read_year(std::string_view text);
// The pieces of a parameter text split at semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view params);
std::vector<std::string_view> split(std::string_view text, char sep);
// An ISO 8601 duration such as "PT45M" or "-P1DT2H", in seconds.
std::optional<std::int64_t> parse_duration(std::string_view text);
// The text with folded lines joined, one line feed after each line.
std::string unfold(std::string_view text);
bool is_marker(const ContentLine& line, std::string_view name, std::string_view value);

// ---------------------------------------------------------------- dates

std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

struct Civil {
  std::int64_t year, month, day;
};

Civil civil_from_days(std::int64_t z);
std::int64_t weekday_of_day(std::int64_t day_number);
std::int64_t month_length(std::int64_t year, std::int64_t month);
// The days a day-long event lasts: its length in seconds rounded to whole
// days, when it is within the few hours a change of clocks adds to or takes
// from them; none for any other length.
std::optional<std::int64_t> whole_days(std::int64_t seconds);

// ---------------------------------------------------------------- zones

// The zones the feed's VTIMEZONE blocks define.
IcsZones read_zones(const std::vector<std::string_view>& lines);
// The end of a day-long event that starts on the local date y-m-d: the
// local midnight `days` later, however long a change of clocks makes those
// days.
std::optional<std::int64_t> local_midnight_after(std::int64_t y, std::int64_t m, std::int64_t d,
                                                 std::int64_t days, const IcsTimeContext& time);

// ---------------------------------------------------------------- recurrence

struct Master {
  records::CalendarEvent event;
  std::string_view dtstart_value;
  std::string_view dtstart_params;
  std::vector<std::int64_t> exdates;
  // The day numbers of the dates EXDATE names for a timed master: its
  // occurrences on those days (in its own zone) are left out.
  std::vector<std::int64_t> excluded_days;
};

// Each emitted event, with the original start when it is an occurrence.
using EmittedEvents = std::vector<std::pair<records::CalendarEvent, std::optional<std::int64_t>>>;

// What the events read from one feed may take: each counts a KiB for its
// record and the bytes of its texts. A feed far past any calendar (series
// by the thousand, or a long text repeated every day of the window) stops
// there instead of taking the machine's memory; from the first event that
// does not fit on, none does.
class EventBudget {
 public:
  explicit EventBudget(std::int64_t bytes) : left_(bytes) {}
  // Whether the event fits in what is left, taken from it when it does.
  bool take(const records::CalendarEvent& event);

 private:
  std::int64_t left_;
};

// The master's occurrences under the RRULE text that reach [w0, w1], added
// to `out` while the budget holds; false when the rule cannot be expanded
// (the caller keeps the master).
bool expand_repeats(const Master& master, std::string_view rule_text, const IcsTimeContext& time,
                    std::int64_t w0, std::int64_t w1, EventBudget& budget, EmittedEvents& out);

}  // namespace tamsu::calendar::detail
