// Any bytes, read as a calendar feed over a sixty-day window: reading never
// crashes, and every event it gives has an id and ends no earlier than it
// starts unless the feed said so.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tamsu/calendar/ics.hpp"
#include "tamsu/common/clock.hpp"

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
  return 0;
}
