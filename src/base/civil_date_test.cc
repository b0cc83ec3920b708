#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Julian day 2440588 is 1970-01-01: the rows give dates by their Julian
// day, as a radio program sends them.
constexpr int64_t kUnixEpochJulianDay = 2440588;

TEST(CivilDate, BothWays) {
  struct Case {
    int64_t jdn;
    int64_t y, m, d;
  } cases[] = {
      {2460000, 2023, 2, 24},  {2440588, 1970, 1, 1},  {2451604, 2000, 2, 29},
      {2451605, 2000, 3, 1},   {1721426, 1, 1, 1},     {1721425, 0, 12, 31},
      {5373484, 9999, 12, 31}, {5373485, 10000, 1, 1},
  };
  for (const auto& c : cases) {
    const int64_t days = c.jdn - kUnixEpochJulianDay;
    CivilDate got = civilFromDays(days);
    EXPECT_EQ(got.Year, c.y) << c.jdn;
    EXPECT_EQ(got.Month, c.m) << c.jdn;
    EXPECT_EQ(got.Day, c.d) << c.jdn;
    EXPECT_EQ(daysFromCivil(c.y, c.m, c.d), days) << c.jdn;
  }
  // Any day count: nonsense dates at the extremes, but no overflow (the
  // sanitizer build checks).
  for (int64_t days : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       int64_t{-32045}, int64_t{-1}}) {
    civilFromDays(days);
  }
}

}  // namespace
