/*
 * Checks that format_rfc3339 writes a UTC time as date, time and "+00:00", with the fraction in
 * the fewest three-digit groups that hold it exactly, or none when zero.
 */
#include "velmora/core/rfc3339.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono;

// Builds the time point from calendar fields through sys_days, so the library does the date
// arithmetic.
SysNanos at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long nanos) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{nanos};
}

TEST(Rfc3339, FractionUsesFewestExactDigitGroups) {
  struct Case {
    long long nanos;
    const char* expected;
  };
  // 123'456'700 has a nonzero hundreds-of-nanoseconds digit, so all nine digits stay; 100'000'000
  // keeps three, zeros included.
  const Case cases[] = {
      {0, "2025-03-04T09:15:02+00:00"},
      {123'000'000, "2025-03-04T09:15:02.123+00:00"},
      {100'000'000, "2025-03-04T09:15:02.100+00:00"},
      {123'456'000, "2025-03-04T09:15:02.123456+00:00"},
      {123'456'700, "2025-03-04T09:15:02.123456700+00:00"},
      {1, "2025-03-04T09:15:02.000000001+00:00"},
      {1'000, "2025-03-04T09:15:02.000001+00:00"},
      {999'999'999, "2025-03-04T09:15:02.999999999+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339(at(2025, 3, 4, 9, 15, 2, c.nanos)), c.expected) << c.nanos;
}

TEST(Rfc3339, CalendarEdges) {
  EXPECT_EQ(format_rfc3339(at(2024, 2, 29, 23, 59, 59, 0)), "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339(SysNanos{}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(at(2099, 12, 31, 0, 0, 0, 5'000'000)), "2099-12-31T00:00:00.005+00:00");
}

}  // namespace
}  // namespace velmora
