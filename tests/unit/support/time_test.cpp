/*
 * Tests millis_since_epoch on whole, truncated, negative, malformed and overflowing inputs, and
 * checks wall_clock_now_ms against the standard system clock.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

TEST(MillisSinceEpoch, ConvertsAndRejectsInvalidTimes) {
  struct Case {
    int64_t sec, nsec;
    uint64_t want;
  } cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},            // remainder dropped, never rounded
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {-1, 0, 0},                        // before 1970
      {-1, 999'999'999, 0},
      {5, -1, 0},                        // nanoseconds outside 0..999'999'999: not a valid time
      {5, 1'000'000'000, 0},
      {std::numeric_limits<int64_t>::max(), 0, std::numeric_limits<uint64_t>::max()},
  };
  // In the last case, int64 maximum seconds times 1000 exceeds uint64_t, so the expected result is
  // the largest uint64_t. Each failure prints its seconds and nanoseconds.
  for (const auto& c : cases)
    EXPECT_EQ(qv::millis_since_epoch(c.sec, c.nsec), c.want) << c.sec << "s " << c.nsec << "ns";
}

TEST(WallClock, AgreesWithSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Samples taken before and after bracket the reading, so the check holds however long the call
  // takes, provided the clock does not step back meanwhile.
  const uint64_t now = qv::wall_clock_now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

}  // namespace
