// Whether a file's identity (device, inode, size, modification time) can
// stand for its content. The program replaces files atomically (a
// temporary file, then a rename), and the replacement often takes the
// inode the version before the last one freed; a file system stamps times
// by a coarse tick (a jiffy on older kernels, whole seconds on some), so
// two replacements within one tick at the same size repeat every part of
// the identity. A cache keyed on it keeps what it read only when the
// file's time lay far enough behind the moment the cache looked at it that
// any later change is stamped later:
//
//   const std::int64_t looked_at = common::settle_clock_ns(clock);  // before the stat
//   ... stat, read ...
//   if (common::file_time_settled(mtime_ns, looked_at)) store it;
#pragma once

#include <cstdint>

#include "tamsu/common/clock.hpp"

namespace tamsu::common {

// A tick of the kernel's coarse clock, with room; a file system that
// keeps whole seconds (or two, as FAT does) needs three.
inline constexpr std::int64_t kSettledAfterNs = 100'000'000;
inline constexpr std::int64_t kSettledAfterWholeSecondsNs = 3'000'000'000;

// The clock's wall time in nanoseconds since 1970 (negative before), the
// moment a cache takes before it looks at the files.
std::int64_t settle_clock_ns(const Clock& clock);

// Whether a file last changed at `mtime_ns` (nanoseconds since 1970) had
// settled when it was looked at, `looked_at_ns`.
bool file_time_settled(std::int64_t mtime_ns, std::int64_t looked_at_ns);

}  // namespace tamsu::common
