// Any bytes, read as a calendar feed over a sixty-day window: reading never
// crashes, every event it gives has an id, and the events are kept: the
// cache they are saved in reads back as the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/common/clock.hpp"
#include "tamsu/records/calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tamsu::records::CalendarSubscription sub;
  sub.id = "s";
  sub.name = "Fuzz";
  const std::int64_t now = 1'780'000'000;
  auto events = tamsu::calendar::parse_ics_feed(text, sub, now, now + 60 * 86400,
                                                tamsu::common::real_clock());
  for (const auto& event : events) {
    if (event.id.size() != 16) std::abort();
  }
  tamsu::records::CalendarCache cache;
  cache.events = std::move(events);
  auto kept =
      tamsu::records::deserialize_calendar_cache(tamsu::records::serialize_calendar_cache(cache));
  if (!kept || !(*kept == cache)) std::abort();
  return 0;
}
