#pragma once
// Wall-clock times as the store file and the replies carry them: whole milliseconds since
// 1970-01-01 00:00:00 UTC in an unsigned 64-bit number.
#include <cstdint>

namespace qv {

// A (seconds, nanoseconds) time since 1970, as the system reports it.
struct WallTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// seconds * 1000 + nanoseconds / 1'000'000 (remainder dropped). A time before 1970, or one
// whose nanosecond part lies outside 0..999'999'999 (not a valid time), gives 0. A time too
// far in the future for 64 bits gives the largest value.
uint64_t millis_since_epoch(int64_t seconds, int64_t nanoseconds);
inline uint64_t millis_since_epoch(WallTime t) { return millis_since_epoch(t.seconds, t.nanoseconds); }

// The current wall-clock time (CLOCK_REALTIME).
WallTime wall_clock_now();

// millis_since_epoch(wall_clock_now()): 0 when the clock stands before 1970.
uint64_t wall_clock_now_ms();

}  // namespace qv
