/*
 * Turns system wall-clock readings into unsigned millisecond counts, saturating instead of
 * wrapping. Reads CLOCK_REALTIME for the current time.
 */
#include "support/time.h"

#include <time.h>

#include <cstdlib>
#include <limits>

namespace qv {

uint64_t millis_since_epoch(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds > 999'999'999) return 0;
  constexpr auto max = std::numeric_limits<uint64_t>::max();
  const auto secs = static_cast<uint64_t>(seconds);
  const auto extra = static_cast<uint64_t>(nanoseconds) / 1'000'000;
  // The overflow test divides, so secs * 1000 + extra is never computed when it would not fit in
  // 64 bits.
  if (secs > (max - extra) / 1000) return max;
  return secs * 1000 + extra;
}

WallTime wall_clock_now() {
  timespec ts{};
  // CLOCK_REALTIME always exists; a failure here is a broken system.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) std::abort();
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

uint64_t wall_clock_now_ms() { return millis_since_epoch(wall_clock_now()); }

}  // namespace qv
