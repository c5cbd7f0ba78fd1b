// A Unix time as iCalendar's UTC date-time text ("20260521T101500Z"), for
// the feeds the tests and the benchmark write, here and in the window tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace tamsu::calendar::ics_testing {

inline std::string ics_stamp(std::int64_t t) {
  const std::time_t time = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tamsu::calendar::ics_testing
