// The feed reader: the events of the text, and their occurrences, in feed
// order. The content lines and texts are read in ics_text.cpp, dates and
// zones in ics_zones.cpp, repeats in ics_recurrence.cpp.
#include "tamsu/calendar/ics.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ics_reading.hpp"
#include "tamsu/common/siphash.hpp"
#include "tamsu/common/utf8.hpp"

namespace tamsu::calendar {
using namespace detail;

namespace {

using records::CalendarAttendee;
using records::CalendarEvent;

constexpr std::int64_t kDefaultDuration = 1800;
// What one feed's events may take (see EventBudget): 256 MiB, or for a
// window longer than 64 days 4 MiB a day of it.
constexpr std::int64_t kFeedBudget = std::int64_t{256} << 20;
constexpr std::int64_t kFeedBudgetPerDay = std::int64_t{4} << 20;

// An RDATE occurrence: its start, its own end when a period gives one, and
// its date when it is a date alone.
struct AddedDate {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::optional<Civil> day;
};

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
  // EXDATE values that are dates alone: each instant, and its date's day
  // number.
  std::vector<std::pair<std::int64_t, std::int64_t>> exdate_dates;
  std::vector<AddedDate> rdates;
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

// The date of a value that is a date alone (eight characters).
std::optional<Civil> read_date_only(std::string_view value) {
  if (value.size() != 8) return std::nullopt;
  auto y = read_year(value.substr(0, 4));
  auto m = read_time_part(value.substr(4, 2));
  auto d = read_time_part(value.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  return Civil{*y, *m, *d};
}

// One RDATE value: a date, a date-time or a period (a start, then "/" and
// its end or its length).
std::optional<AddedDate> read_added_date(std::string_view value, std::string_view params,
                                         const IcsTimeContext& time) {
  const std::size_t slash = value.find('/');
  const std::string_view first = trim(value.substr(0, slash));
  auto start = parse_ics_datetime(first, params, time);
  if (!start) return std::nullopt;
  AddedDate added{*start, std::nullopt, std::nullopt};
  if (slash != std::string_view::npos) {
    const std::string_view rest = trim(value.substr(slash + 1));
    if (auto length = parse_duration(rest); length && *length >= 0) {
      added.end = *start + *length;
    } else if (auto at = parse_ics_datetime(rest, params, time); at && *at >= *start) {
      added.end = at;
    }
  } else {
    added.day = read_date_only(first);
  }
  return added;
}

// Whether a timed master's EXDATE names the day an instant falls on, as the
// master's own zone reads it: the day whose local midnights hold it.
bool on_excluded_day(const Master& master, std::int64_t t, const IcsTimeContext& time) {
  const std::int64_t near = floor_div(t, kDay);
  const std::string_view value = trim(master.dtstart_value);
  const bool utc = !value.empty() && ascii_upper(value.back()) == 'Z';
  const auto midnight = [&](std::int64_t day) {
    const Civil c = civil_from_days(day);
    return parse_ics_datetime(
        fmt::format("{:04}{:02}{:02}T000000{}", c.year, c.month, c.day, utc ? "Z" : ""),
        master.dtstart_params, time);
  };
  // No zone is more than a day off UTC.
  for (auto at =
           std::lower_bound(master.excluded_days.begin(), master.excluded_days.end(), near - 1);
       at != master.excluded_days.end() && *at <= near + 1; ++at) {
    const auto begins = midnight(*at);
    const auto ends = midnight(*at + 1);
    if (begins && ends && *begins <= t && t < *ends) return true;
  }
  return false;
}

// The master's RDATE occurrences that reach [w0, w1], each once and not on
// an EXDATE (a date one naming the day it falls on) or a start the set
// already holds (those emitted from `first` on), with the master's length
// unless a period gives its own; a day-long one ends at a local midnight.
void add_dates(const Master& master, const std::vector<AddedDate>& dates, std::size_t first,
               std::int64_t w0, std::int64_t w1, const IcsTimeContext& time, EventBudget& budget,
               EmittedEvents& out) {
  if (dates.empty()) return;
  std::set<std::int64_t> held;
  for (std::size_t i = first; i < out.size(); ++i) held.insert(out[i].second.value_or(0));
  const std::int64_t length =
      std::max<std::int64_t>(0, master.event.end_unix_seconds - master.event.start_unix_seconds);
  const bool day_long = trim(master.dtstart_value).size() == 8;
  const std::optional<std::int64_t> days = day_long ? whole_days(length) : std::nullopt;
  for (const AddedDate& date : dates) {
    const std::int64_t start = date.start;
    if (held.contains(start)) continue;
    if (std::binary_search(master.exdates.begin(), master.exdates.end(), start)) continue;
    if (on_excluded_day(master, start, time)) continue;
    std::int64_t end = date.end.value_or(start + length);
    if (!date.end && date.day && days) {
      if (auto midnight =
              local_midnight_after(date.day->year, date.day->month, date.day->day, *days, time))
        end = *midnight;
    }
    if (end < w0 || start > w1) continue;
    if (!budget.take(master.event)) return;
    held.insert(start);
    CalendarEvent copy = master.event;
    copy.start_unix_seconds = start;
    copy.end_unix_seconds = end;
    copy.id = calendar_event_id(copy.subscription_id, fmt::format("{}@{}", copy.uid, start));
    out.emplace_back(std::move(copy), start);
  }
}

}  // namespace

namespace detail {

bool EventBudget::take(const records::CalendarEvent& event) {
  // A record and an attendee's, with what their texts take beside them.
  constexpr std::size_t kRecordCost = 1024;
  constexpr std::size_t kAttendeeCost = 64;
  const auto length = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  std::size_t texts =
      event.uid.size() + event.title.size() + length(event.location) + length(event.description);
  for (const records::CalendarAttendee& attendee : event.attendees) {
    texts += kAttendeeCost + length(attendee.email) + length(attendee.display_name);
  }
  const auto cost = static_cast<std::int64_t>(kRecordCost + texts);
  if (cost > left_) {
    left_ = 0;
    return false;
  }
  left_ -= cost;
  return true;
}

}  // namespace detail

std::string calendar_event_id(std::string_view a, std::string_view b) {
  std::string bytes;
  bytes.reserve(a.size() + b.size() + 2);
  bytes.append(a);
  bytes.push_back('\xFF');
  bytes.append(b);
  bytes.push_back('\xFF');
  return fmt::format("{:016x}", common::siphash13(common::SipHashKey{}, bytes));
}

bool ics_feed_is_whole(std::string_view text) {
  // The lines from the end, each joined with what folds onto it: only the
  // last few are read.
  std::vector<std::string_view> folded;
  std::size_t end = text.size();
  while (true) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (start > 0 && !piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      folded.push_back(piece.substr(1));
    } else {
      if (istarts_with(piece, "BEGIN") || istarts_with(piece, "END")) {
        std::string joined(piece);
        for (auto it = folded.rbegin(); it != folded.rend(); ++it) joined.append(*it);
        auto line = split_content_line(joined);
        if (line && (iequals(line->name, "BEGIN") || iequals(line->name, "END"))) {
          return is_marker(*line, "END", "VCALENDAR");
        }
      }
      folded.clear();
    }
    if (start == 0) return false;
    end = start - 1;
  }
}

void stamp_subscription(CalendarEvent& event, const records::CalendarSubscription& sub) {
  event.subscription_name = sub.name;
  event.subscription_color = sub.color_hex;
  event.subscription_tag_id = sub.tag_id;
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
  const std::int64_t window_days =
      std::clamp<std::int64_t>(floor_div(w1, kDay) - floor_div(w0, kDay) + 1, 1, 1'000'000);
  EventBudget budget(std::max(kFeedBudget, window_days * kFeedBudgetPerDay));

  // Each emitted event, with the original start when it is an occurrence.
  EmittedEvents out;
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
          auto t = parse_ics_datetime(trim(piece), line->params, time);
          if (!t) continue;
          if (auto date = read_date_only(trim(piece))) {
            d.exdate_dates.emplace_back(*t, days_from_civil(date->year, date->month, date->day));
          } else {
            d.exdates.push_back(*t);
          }
        }
      } else if (iequals(name, "RDATE")) {
        for (std::string_view piece : split(line->value, ',')) {
          if (auto added = read_added_date(trim(piece), line->params, time))
            d.rdates.push_back(*added);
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
    const bool day_long = trim(d.dtstart_value).size() == 8;
    // A day-long event that names neither its end nor its length lasts its
    // one day.
    if (!d.dtend && !d.duration && day_long) d.duration = kDay;
    event.end_unix_seconds = d.dtend      ? *d.dtend
                             : d.duration ? *d.dtstart + *d.duration
                                          : *d.dtstart + kDefaultDuration;
    // A day-long event's length in days ends at a local midnight.
    if (!d.dtend && d.duration && day_long) {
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
    stamp_subscription(event, sub);
    event.id = calendar_event_id(sub.id, event.uid);
    if (d.has_recurrence_id) {
      if (!d.recurrence_id) continue;
      std::optional<CalendarEvent> replacement;
      if (!d.cancelled) replacement = std::move(event);
      overrides[{*d.uid, *d.recurrence_id}] = std::move(replacement);
      continue;
    }
    if (d.cancelled) continue;
    if (d.rrule || !d.rdates.empty()) {
      // A date names a day-long occurrence by its start, and a timed one
      // by the day it falls on.
      std::vector<std::int64_t> excluded_days;
      for (const auto& [instant, day] : d.exdate_dates) {
        if (day_long) {
          d.exdates.push_back(instant);
        } else {
          excluded_days.push_back(day);
        }
      }
      std::sort(d.exdates.begin(), d.exdates.end());
      std::sort(excluded_days.begin(), excluded_days.end());
      Master master{std::move(event), d.dtstart_value, d.dtstart_params, std::move(d.exdates),
                    std::move(excluded_days)};
      const std::size_t first = out.size();
      if (!d.rrule || !expand_repeats(master, *d.rrule, time, w0, w1, budget, out)) {
        // The event itself, once; with added dates it is the first of a
        // set, which EXDATE and RECURRENCE-ID may name by its start.
        const auto start_date = read_date_only(trim(d.dtstart_value).substr(0, 8));
        const bool excluded =
            !d.rdates.empty() &&
            (std::binary_search(master.exdates.begin(), master.exdates.end(),
                                master.event.start_unix_seconds) ||
             (start_date &&
              std::binary_search(
                  master.excluded_days.begin(), master.excluded_days.end(),
                  days_from_civil(start_date->year, start_date->month, start_date->day))));
        if (!excluded && budget.take(master.event)) {
          std::optional<std::int64_t> start;
          if (!d.rdates.empty()) start = master.event.start_unix_seconds;
          out.emplace_back(master.event, start);
        }
      }
      add_dates(master, d.rdates, first, w0, w1, time, budget, out);
      continue;
    }
    if (budget.take(event)) out.emplace_back(std::move(event), std::nullopt);
  }

  const auto outside_window = [&](const CalendarEvent& event) {
    return event.end_unix_seconds < w0 || event.start_unix_seconds > w1;
  };
  std::vector<CalendarEvent> events;
  events.reserve(out.size());
  for (auto& [event, original_start] : out) {
    if (original_start) {
      auto found = overrides.find({event.uid, *original_start});
      if (found != overrides.end()) {
        auto replacement = std::move(found->second);
        overrides.erase(found);
        // Moved out of the window, it is shown nowhere in it.
        if (!replacement || outside_window(*replacement)) continue;
        replacement->id = event.id;
        event = std::move(*replacement);
      }
    }
    events.push_back(std::move(event));
  }
  // A moved occurrence whose series did not reach the window stands alone.
  for (auto& [key, replacement] : overrides) {
    if (!replacement) continue;
    if (outside_window(*replacement)) continue;
    if (!budget.take(*replacement)) continue;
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
