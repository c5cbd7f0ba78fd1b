// The current Unix time of a clock as the records store it.
#pragma once

#include <cstdint>

#include "tamsu/common/clock.hpp"

namespace tamsu::common {

// Whole milliseconds and seconds of the clock's wall time since 1970; 0 for
// a clock set before then, since the records that take them hold no
// earlier times.
std::uint64_t unix_now_ms(const Clock& clock = real_clock());
std::uint64_t unix_now_secs(const Clock& clock = real_clock());

}  // namespace tamsu::common
