// Unix time and calendar fields without a time-zone library: the local
// time of a record is wall time plus the zone offset a Clock reports.
#pragma once

#include <chrono>
#include <cstdint>

namespace tamsu::common {

std::int64_t unix_seconds_now();
std::int64_t unix_millis_now();

std::int64_t unix_seconds(std::chrono::system_clock::time_point at);
std::int64_t unix_millis(std::chrono::system_clock::time_point at);

// Calendar fields of a point in time in some zone (proleptic Gregorian).
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Fields of `unix_millis` milliseconds after the epoch, shifted by
// `offset_seconds` (east of UTC positive); negative times are handled.
CivilTime civil_time(std::int64_t unix_millis, std::int64_t offset_seconds = 0);

// Days since 1970-01-01 of a calendar date, and back.
std::int64_t days_from_civil(int year, int month, int day);

}  // namespace tamsu::common
